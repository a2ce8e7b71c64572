// The real agent (velora-monitor) running in the lab's computer, with a data folder of
// its own, and the two things a test reads of it: its log and its database.
//
//   AgentProcess agent;            // makes the data folder
//   agent.start();                 // velora-monitor under `ip netns exec vl-computer`
//   agent.waitFor([&] { return !agent.rows("SELECT 1 FROM udp_stats").empty(); }, 60s);
//   agent.stop();                  // SIGTERM, then SIGKILL after 10 s; also on destruction
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../scheduler/db_rows.h"
#include "lab.h"

namespace velora::lab {

using scheduler::testing::Rows;

class AgentProcess {
 public:
  AgentProcess() {
    char tmpl[] = "/tmp/velora-agentlab-XXXXXX";
    if (mkdtemp(tmpl)) data_ = tmpl;
  }
  ~AgentProcess() {
    stop();
    if (!data_.empty()) std::filesystem::remove_all(data_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent (with the fast test cadence unless told otherwise); false when it could not be
  // forked. Its standard error (a copy of every log line) goes to errPath when one is given.
  bool start(const std::string& errPath = "") {
    if (data_.empty()) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("VL_DATA_DIR", data_.c_str(), 1);
      if (fast_)
        setenv("VL_TEST_CADENCE", "fast", 1);
      else
        unsetenv("VL_TEST_CADENCE");
      for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
      std::string bin = program_.empty() ? binaryDir() + "/src/app/velora-monitor" : program_;
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      int err =
          errPath.empty() ? devnull : open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err < 0 ? devnull : err, STDERR_FILENO);
      execlp("ip", "ip", "netns", "exec", ns_.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Ends the agent as a power cut or the task manager would: no chance to write anything.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // True while the agent has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  const std::string& dataDir() const { return data_; }
  // The agent's process id (`ip netns exec` runs it in its own place), or -1.
  pid_t pid() const { return pid_; }
  // The program the next starts run instead of the build's own (an installed copy).
  void setProgram(std::string path) { program_ = std::move(path); }
  // The namespace the next starts run in (the lab's computer by default; another computer
  // of the lab, see scripts/lab computer).
  void setNamespace(std::string ns) { ns_ = std::move(ns); }
  // Whether the next starts use the fast test cadence (the default) or the shipped one.
  void setFastCadence(bool fast) { fast_ = fast; }
  // An environment variable for the next starts.
  void setEnv(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
  }

  std::string log() const {
    std::ifstream f(data_ + "/agent.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The rows of a query on the agent's database, read beside the running agent.
  Rows rows(const std::string& sql) const {
    return scheduler::testing::dbRows(data_ + "/agent.db", sql);
  }

  // Polls once a second until pred holds; false after the limit.
  template <class Pred>
  static bool waitFor(Pred pred, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return pred();
  }

 private:
  std::string data_;
  std::string program_;
  pid_t pid_ = -1;
  bool fast_ = true;
  std::string ns_ = kNamespace;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace velora::lab
