#include "app/fatal.h"

#include <cstdlib>
#include <exception>

#include "app/logging.h"
#include "base/log.h"

namespace velora::app {

void fatalBox(const std::string& text) {
  logf("{}: {}", kFatalCaption, text);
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
