// velora-monitor: the desktop agent's process entry.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/fatal.h"
#include "app/logging.h"
#include "app/report_cmd.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "tray/tray.h"

namespace {

// The headless run waits on this pipe; the quit signals' handler writes one byte to it.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  char c = 1;
  ssize_t n = write(quitPipe[1], &c, 1);
  (void)n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velora;
#ifdef __GLIBC__
  // glibc gives each thread that allocates an arena of its own (up to eight per core),
  // each keeping pages of its own; the agent's threads allocate little and rarely at once,
  // so two arenas serve them and the rest was resident memory for nothing.
  mallopt(M_ARENA_MAX, 2);
#endif
  // "report …" writes one document from the measurements and ends; no agent starts.
  if (argc > 1 && std::string_view(argv[1]) == "report")
    return app::reportCommand(std::vector<std::string>(argv + 2, argv + argc));
  // Quit arrives as SIGINT or SIGTERM. The agent's own threads start with them blocked,
  // but libraries loaded with the program (the desktop's among them) run threads of
  // their own that do not block them, so a handler catches them wherever they land and
  // tells the main thread through a pipe.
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

  auto opts = app::parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts || opts->help) {
    if (!opts) std::fprintf(stderr, "%s\n", opts.error().text().c_str());
    std::fputs(app::usage(argv[0]).c_str(), stderr);
    return opts ? 0 : 2;
  }
  if (opts->relaunchWait) std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  auto& a = app::theApp();
  // The tray's "Update available" item follows the update checks.
  a.updateOffered = [](const std::string& version) { tray::setUpdateOffer(version); };
  if (desktop::openDisplay(argc, argv)) {
    int status = desktop::run(a, *opts, argc, argv, quitSignals, quitPipe[0]);
    if (status == 0) log::line("clean exit");
    return status;
  }

  // No display: the same agent without a window; the page is for a browser.
  a.requestQuit = [] { kill(getpid(), SIGTERM); };
  log::line(
      "main: starting without a window shell; the process runs headless until SIGINT or SIGTERM");
  auto [shellCtx, endShell] = withCancel(Context::background());
  a.startup(shellCtx);

  pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
  char c = 0;
  while (read(quitPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  endShell();
  a.shutdown();
  log::line("clean exit");
  return 0;
}
