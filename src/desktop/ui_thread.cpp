// Handing work to the UI thread: GTK, WebKit and libnotify are used from there alone.
#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/desktop.h"
#include "desktop/shell_internal.h"

namespace velora::desktop {
namespace {

std::mutex uiMu;
std::condition_variable uiCv;
// Guarded by uiMu; it goes from false to true once and stays there.
bool uiEnded = false;

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyFn(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// fn moves to the heap because the call may return before it runs; destroyFn frees it afterwards.
void runOnUi(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runOnce,
                             new std::function<void()>(std::move(fn)), destroyFn);
}

bool runOnUiAndWait(std::function<void()> fn) {
  {
    std::lock_guard lk(uiMu);
    if (uiEnded) return false;
  }
  // Already on the loop's thread: waiting here would block the very loop that has to run fn.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return true;
  }
  struct Done {
    bool done = false;
  };
  // Shared ownership: the waiter may leave once the UI has ended, while the queued lambda still
  // holds the state.
  auto state = std::make_shared<Done>();
  runOnUi([state, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(uiMu);
    state->done = true;
    uiCv.notify_all();
  });
  std::unique_lock lk(uiMu);
  // Returns false if the loop ended before fn finished.
  uiCv.wait(lk, [&] { return state->done || uiEnded; });
  return state->done;
}

void markUiEnded() {
  std::lock_guard lk(uiMu);
  uiEnded = true;
  uiCv.notify_all();
}

}  // namespace velora::desktop
