// velora-monitor.exe: the Windows edition's process entry. The window, the tray and the
// toasts come later; for now the agent runs headless and serves its page to the browser,
// until Ctrl+C, Ctrl+Break, the console's closing, log-off or shutdown.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/fatal.h"
#include "app/instance.h"
#include "app/logging.h"
#include "app/report_cmd.h"
#include "base/log.h"
#include "base/wintext.h"

namespace {

// Set by the console's control handler and by requestQuit; the main thread waits on it.
HANDLE quitEvent = nullptr;
// Set by the main thread once shutdown has run.
HANDLE doneEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(quitEvent);
      return TRUE;  // handled: the main thread ends the process
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns (or after its grace period):
      // the handler holds on until the shutdown has run.
      SetEvent(quitEvent);
      WaitForSingleObject(doneEvent, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// The command line's arguments in UTF-8, the program's name first.
std::vector<std::string> arguments() {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return {"velora-monitor"};
  for (int i = 0; i < n; ++i) out.push_back(velora::win::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace

int main() {
  using namespace velora;
  const auto args = arguments();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The log, the dashboard's address and the report's messages are UTF-8.
  const UINT savedCP = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  struct RestoreCP {
    UINT cp;
    ~RestoreCP() {
      if (cp != 0) SetConsoleOutputCP(cp);
    }
  } restoreCP{savedCP};

  // "report …" writes one document from the measurements and ends; no agent starts.
  if (!rest.empty() && rest[0] == "report")
    return app::reportCommand(std::vector<std::string>(rest.begin() + 1, rest.end()));

  // The command line is read before anything else, so that a question (-help, -version)
  // or a mistyped option ends here without a log line or a data folder.
  auto opts = app::parseArgs(rest);
  if (auto status = app::answerAlone(opts, args[0])) return *status;

  quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (quitEvent == nullptr || doneEvent == nullptr) return 1;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);

  app::setupLogging();
  app::setFatalDialog(app::messageBox);
  app::armPanicHandler();

  if (opts->relaunchWait) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // One running copy per data folder: another launch says where it runs and ends.
  if (auto status = app::claimTheRunningCopy(*opts, nullptr)) return *status;

  auto& a = app::theApp();
  a.setShell(std::make_shared<app::HeadlessShell>([] { SetEvent(quitEvent); }));
  log::line(
      "main: starting without a window shell; the process runs headless until Ctrl+C, "
      "Ctrl+Break or the console closes");
  auto [shellCtx, endShell] = withCancel(Context::background());
  a.startup(shellCtx);

  WaitForSingleObject(quitEvent, INFINITE);
  endShell();
  a.shutdown();
  log::line("clean exit");
  SetEvent(doneEvent);
  return 0;
}
