#pragma once
// velora-testserver in the lab's internet, answering for every region host: the lab DNS
// gives all of them its addresses, and its certificate (for all their names) comes from a
// CA the lab's computer is told to trust. Start it after `scripts/lab up`; its pid file
// sits in the lab's state folder, so `scripts/lab down` stops it too if nothing else did.
//
//   pid_t server = startTestServer();   // -1 when it did not start (kTestServerState has
//   …                                   // its log)
//   stopTestServer(server);
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lab_run.h"
#include "testserver/certgen.h"

namespace velora::lab {

inline const std::string kTestServerState = stateDir() + "/speedtest";

// The server's pid (the `ip netns exec` that runs it) once it has written its pid file; -1
// when its certificate, the trust or the start failed. extra: more of the server's options.
// With sameCert the certificate of the previous start is kept: a client keeps the trusted
// set it has read, so a server that comes back must come back with the certificate it had.
inline pid_t startTestServer(const std::vector<std::string>& extra = {}, bool sameCert = false) {
  using namespace std::chrono_literals;
  const std::string state = kTestServerState;
  std::filesystem::create_directories(state);
  std::vector<std::string> names;
  for (const char* r : {"sjc", "iad", "hyd", "eu"}) {
    names.push_back(std::string("agent-") + r + ".velora-lab.test");
    names.push_back(std::string("agent6-") + r + ".velora-lab.test");
  }
  if (!sameCert) {
    if (testserver::writeCertFiles(state, names)) return -1;
    if (run({script(), "trust", state + "/ca.pem"}).status != 0) return -1;
  }
  std::string pidFile = state + "/../velora-testserver.pid";
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   nsName("internet"),
                                   binaryDir() + "/tools/testserver/velora-testserver",
                                   "--cert",
                                   state + "/cert.pem",
                                   "--key",
                                   state + "/key.pem",
                                   "--pid-file",
                                   pidFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (state + "/testserver.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t server = -1;
  if (posix_spawnp(&server, "ip", &fa, nullptr, args.data(), environ) != 0) server = -1;
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 100 && server > 0 && !std::filesystem::exists(pidFile); ++i)
    std::this_thread::sleep_for(50ms);
  return server;
}

inline void stopTestServer(pid_t server) {
  if (server <= 0) return;
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

}  // namespace velora::lab
