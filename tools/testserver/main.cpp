// velora-testserver: the test server the agent measures against, for anyone to host.
//
//   velora-testserver --cert FILE --key FILE [--listen ADDR]… [--https-port 443]
//                     [--udp-port 8447] [--downloads DIR] [--allow-private-targets]
//                     [--max-connections N] [--pid-file FILE] [--ping-delay-ms N]
//                     [--metrics ADDR:PORT [--metrics-token-file FILE]]
//   velora-testserver make-certs DIR NAME…    a throw-away CA and a certificate for NAMEs
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "testserver/certgen.h"
#include "testserver/server.h"

namespace {

// Returns the exit status 2, so main can write "return usage()"; a failure to write certificates
// or to start the server gives 1 instead.
int usage() {
  std::fprintf(
      stderr,
      "usage: velora-testserver --cert FILE --key FILE [--listen ADDR]... [--https-port 443]\n"
      "                         [--udp-port 8447] [--downloads DIR] [--allow-private-targets]\n"
      "                         [--max-connections N] [--pid-file FILE] [--ping-delay-ms N]\n"
      "                         [--metrics ADDR:PORT [--metrics-token-file FILE]]\n"
      "       velora-testserver make-certs DIR NAME...\n");
  return 2;
}

// Accepts s only if all of it is a number within lo..hi, and leaves out untouched otherwise. For
// "443x" stoi reads 3 of the 4 characters, so used differs from the size and the text is refused.
// Empty text and numbers too large for an int make stoi throw, which ends in the same false.
bool toInt(const std::string& s, int lo, int hi, int& out) {
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (used != s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velora;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "make-certs") {
    // The command word, DIR and at least one NAME make three.
    if (args.size() < 3) return usage();
    std::vector<std::string> names(args.begin() + 2, args.end());
    if (auto err = testserver::writeCertFiles(args[1], names)) {
      std::fprintf(stderr, "velora-testserver: %s\n", err.text().c_str());
      return 1;
    }
    return 0;
  }

  testserver::Options opt;
  std::vector<std::string> listen;
  std::string pidFile;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i steps past
    // both: with "--cert" at 0, out gets args[1] and the next option is read at 2. False when the
    // option is the last argument. A value that itself starts with "--" is taken as it stands.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--cert") {
      if (!value(opt.certFile)) return usage();
    } else if (a == "--key") {
      if (!value(opt.keyFile)) return usage();
    } else if (a == "--listen") {
      if (!value(v)) return usage();
      listen.push_back(v);
    } else if (a == "--https-port") {
      if (!value(v) || !toInt(v, 0, 65535, opt.httpsPort)) return usage();
    } else if (a == "--udp-port") {
      if (!value(v) || !toInt(v, 0, 65535, opt.udpPort)) return usage();
    } else if (a == "--downloads") {
      if (!value(opt.downloads)) return usage();
    } else if (a == "--allow-private-targets") {
      opt.allowPrivateTargets = true;
    } else if (a == "--max-connections") {
      if (!value(v) || !toInt(v, 1, 100000, opt.limits.maxConnections)) return usage();
    } else if (a == "--ping-delay-ms") {
      if (!value(v) || !toInt(v, 0, 60000, opt.pingDelayMs)) return usage();
    } else if (a == "--metrics") {
      if (!value(opt.metricsListen)) return usage();
    } else if (a == "--metrics-token-file") {
      if (!value(v)) return usage();
      // The token is the file's first line; a file keeps it out of the process list.
      std::ifstream in(v);
      if (!std::getline(in, opt.metricsToken) || opt.metricsToken.empty()) {
        std::fprintf(stderr, "velora-testserver: no token in %s\n", v.c_str());
        return 2;
      }
    } else if (a == "--pid-file") {
      if (!value(pidFile)) return usage();
    } else {
      return usage();
    }
  }
  if (opt.certFile.empty() || opt.keyFile.empty()) return usage();
  // The addresses given replace the default list as a whole; without --listen the default stays.
  if (!listen.empty()) opt.listen = listen;

  // Signals are taken by sigwait below, not by whichever thread happens to run.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This must come before the server starts its threads, because a new thread inherits the mask. A
  // thread with these signals unblocked could receive one, and its default action would end the
  // process without stop() or the removal of the pid file.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testserver::TestServer server(opt);
  if (auto err = server.start()) {
    logf("testserver: {}", err.text());
    return 1;
  }
  std::string where;
  for (const auto& l : opt.listen) where += (where.empty() ? "" : ", ") + l;
  logf("testserver: listening on {} — https port {}, udp echo port {}{}{}", where,
       server.httpsPort(), server.udpPort(),
       opt.allowPrivateTargets ? ", checks may reach private addresses" : "",
       opt.downloads.empty() ? "" : ", downloads from " + opt.downloads);
  if (!opt.metricsListen.empty())
    logf("testserver: metrics on {} port {}", opt.metricsListen, server.metricsPort());
  // Written only after start() has succeeded, so a failed start leaves no pid file behind.
  if (!pidFile.empty()) {
    std::ofstream(pidFile) << getpid() << "\n";
  }
  int sig = 0;
  // The main thread waits here while the server's threads do the work. A signal that came during
  // startup has stayed pending and is taken at once.
  sigwait(&stopSignals, &sig);
  logf("testserver: stopping on signal {}", sig);
  server.stop();
  // Removed after stop() has returned, so the file stays in place while connections are still
  // being ended.
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  return 0;
}
