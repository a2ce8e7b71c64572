#include "app/fatal.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "app/logging.h"
#include "base/log.h"

namespace velora::app {

namespace {

std::mutex dialogMu;
std::function<void(const std::string&, const std::string&)> dialog;

}  // namespace

void setFatalDialog(std::function<void(const std::string&, const std::string&)> show) {
  std::lock_guard lk(dialogMu);
  dialog = std::move(show);
}

void fatalBox(const std::string& text) {
  logf("{}: {}", kFatalCaption, text);
  std::function<void(const std::string&, const std::string&)> show;
  {
    std::lock_guard lk(dialogMu);
    show = dialog;
  }
  if (show) show(kFatalCaption, text);
}

void armPanicHandler() {
  std::set_terminate([] {
    std::string what = "unknown failure";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    std::string text = "panic: " + what;
    log::line(text);
    fatalBox(text + "\n\nDetails: " + logPath());
    std::abort();
  });
}

void exitProcess(int status) {
  std::_Exit(status);
}

}  // namespace velora::app
