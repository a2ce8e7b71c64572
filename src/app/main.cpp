// velora-monitor: the desktop agent's process entry.
#include <signal.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/fatal.h"
#include "app/logging.h"
#include "base/log.h"

int main(int argc, char** argv) {
  using namespace velora;
#ifdef __GLIBC__
  // glibc gives each thread that allocates an arena of its own (up to eight per core),
  // each keeping pages of its own; the agent's threads allocate little and rarely at once,
  // so two arenas serve them and the rest was resident memory for nothing.
  mallopt(M_ARENA_MAX, 2);
#endif
  // Quit arrives as SIGINT or SIGTERM; block them before any thread starts so that only
  // the wait below receives them.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  log::line(
      "main: starting without a window shell; the process runs headless until SIGINT or SIGTERM");
  auto [shellCtx, endShell] = withCancel(Context::background());
  a.startup(shellCtx);

  int sig = 0;
  sigwait(&quitSignals, &sig);
  endShell();
  a.shutdown();
  log::line("clean exit");
  return 0;
}
