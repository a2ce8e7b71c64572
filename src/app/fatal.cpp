/*
 * Passes each failure text to showBox, which logs it and then calls the dialog last stored by
 * setFatalDialog, if there is one. armPanicHandler sends uncaught exceptions the same way, then
 * aborts.
 */
#include "app/fatal.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "app/logging.h"
#include "base/log.h"
#include "base/thread.h"

namespace velora::app {

namespace {

std::mutex dialogMu;
std::function<void(const std::string&, const std::string&)> dialog;

}  // namespace

void setFatalDialog(std::function<void(const std::string&, const std::string&)> show) {
  std::lock_guard lk(dialogMu);
  dialog = std::move(show);
}

namespace {

void showBox(const char* caption, const std::string& text) {
  logf("{}: {}", caption, text);
  std::function<void(const std::string&, const std::string&)> show;
  {
    std::lock_guard lk(dialogMu);
    // Copied so that the call below runs unlocked: a dialog left open would otherwise block
    // setFatalDialog.
    show = dialog;
  }
  if (show) show(caption, text);
}

}  // namespace

void fatalBox(const std::string& text) {
  showBox(kFatalCaption, text);
}

void crashBox(const std::string& text) {
  showBox(kCrashCaption, text);
}

std::string panicLine(const std::string& thread, const std::string& what) {
  return "panic: in thread " + thread + ": " + what;
}

void armPanicHandler() {
  std::set_terminate([] {
    // Stands when std::terminate runs with no exception, as when a joinable std::thread is
    // destroyed.
    std::string what = "terminate called without an exception";
    if (std::current_exception()) {
      try {
        throw;
      } catch (...) {
        what = currentExceptionText();
      }
    }
    std::string text = panicLine(threadName(), what);
    log::line(text);
    crashBox(text + "\n\nDetails: " + logPath());
    std::abort();
  });
}

void exitProcess(int status) {
  // Skips static destructors and atexit handlers, so threads still running never meet destroyed
  // globals.
  std::_Exit(status);
}

}  // namespace velora::app
