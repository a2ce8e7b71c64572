// velora-monitor: the agent's process entry. The agent maps no desktop library: on a
// desktop it starts the shell's program (tray, notifications, the window on demand) as a
// client of its loopback API.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "apiclient/apiclient.h"
#include "app/app.h"
#include "app/cmdline.h"
#include "app/desktop_shell.h"
#include "app/fatal.h"
#include "app/instance.h"
#include "app/logging.h"
#include "app/report_cmd.h"
#include "base/log.h"

namespace {

// The headless run waits on this pipe; the quit signals' handler writes one byte to it.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  char c = 1;
  ssize_t n = write(quitPipe[1], &c, 1);
  (void)n;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A desktop to show a shell on: a display, and the shell's program installed beside this one.
bool onDesktop(const std::string& shellProgram) {
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) return false;
  std::error_code ec;
  if (std::filesystem::exists(shellProgram, ec)) return true;
  velora::logf("main: a display is present but {} is not installed; running without a window",
               shellProgram);
  return false;
}

// Hands this launch to the copy that runs, through its loopback API: it shows its window
// (starting its shell if none runs) or restarts into an updated program. False when that
// copy has no desktop shell or cannot be reached.
bool handToRunningCopy(const velora::app::RunningCopy& running,
                       const std::vector<std::string>& args) {
  using namespace velora;
  auto ep = apiclient::fromDashboardURL(running.dashboard);
  if (!ep) return false;
  auto answer = apiclient::call(*ep, "SecondLaunch", nlohmann::json::array({args}));
  if (!answer) {
    logf("main: the running copy did not take this launch: {}", answer.error().text());
    return false;
  }
  if (!answer->is_boolean() || !answer->get<bool>()) return false;
  log::line("main: Velora Monitor is already running; handing this launch to it");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velora;
#ifdef __GLIBC__
  // glibc gives each thread that allocates an arena of its own (up to eight per core),
  // each keeping pages of its own; the agent's threads allocate little and rarely at once,
  // so two arenas serve them and the rest was resident memory for nothing.
  mallopt(M_ARENA_MAX, 2);
  // A burst (a speed test's streams, a troubleshooter run, a report) allocates buffers of
  // 64 KiB and more for seconds. Left to itself glibc raises its mapping threshold past
  // the first such buffer freed and then serves the rest from the heap, where they leave
  // fragments behind; fixed thresholds give them mappings of their own, returned when
  // freed, and keep less free memory at the heap's top (about 0.5 MB less after a speed
  // test, measured with the footprint bench).
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
  // "report …" writes one document from the measurements and ends; no agent starts.
  if (argc > 1 && std::string_view(argv[1]) == "report")
    return app::reportCommand(std::vector<std::string>(argv + 2, argv + argc));
  // The command line is read before anything else, so that a question (-help, -version)
  // or a mistyped option ends here without a log line or a data folder.
  auto opts = app::parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (auto status = app::answerAlone(opts, argv[0])) return *status;

  // Quit arrives as SIGINT or SIGTERM. The agent's own threads start with them blocked,
  // but a library's thread may not block them, so a handler catches them wherever they
  // land and tells the main thread through a pipe.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(quitPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction quit {};
  quit.sa_handler = onQuitSignal;
  sigemptyset(&quit.sa_mask);
  sigaction(SIGINT, &quit, nullptr);
  sigaction(SIGTERM, &quit, nullptr);

  app::setupLogging();
  app::armPanicHandler();

  if (opts->relaunchWait) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string shellProgram = app::shellProgramPath();
  const bool desktop = onDesktop(shellProgram);
  // One running copy per data folder: another launch hands over to it and ends.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = app::claimTheRunningCopy(*opts, [&](const app::RunningCopy& running) {
        return desktop && handToRunningCopy(running, args);
      }))
    return *status;

  auto& a = app::theApp();
  auto quitSelf = [] { kill(getpid(), SIGTERM); };
  std::shared_ptr<app::ProcessShell> shell;
  if (desktop) {
    // Start-up errors are shown in a box the shell's program draws.
    app::setFatalDialog([shellProgram](const std::string& caption, const std::string& text) {
      app::shellErrorDialog(shellProgram, caption, text);
    });
    shell = std::make_shared<app::ProcessShell>(a, shellProgram, quitSelf);
    a.setShell(shell);
    log::line("main: starting the window shell");
  } else {
    // No display: the agent alone; the page is for a browser.
    a.setShell(std::make_shared<app::HeadlessShell>(quitSelf));
    log::line(
        "main: starting without a window shell; the process runs headless until SIGINT or "
        "SIGTERM");
  }
  auto [shellCtx, endShell] = withCancel(Context::background());
  a.startup(shellCtx);
  // The shell, once the page it talks to is served; hidden at log-in, the window is not
  // started until it is asked for.
  if (shell) shell->start(opts->hidden ? std::nullopt : std::optional<std::string>(""));

  pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
  char c = 0;
  while (read(quitPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  endShell();
  a.shutdown();
  log::line("clean exit");
  return 0;
}
