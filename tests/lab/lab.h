#pragma once
// Helpers for test suites that run in the network lab (scripts/lab, docs/lab.md).
//
//   class MyLabTest : public velora::lab::Suite {};   // lab up before the suite, down after
//   TEST_F(MyLabTest, …) {
//     auto r = velora::lab::exec({probeTool(), "ping", "8.8.8.8"});   // in the computer
//     velora::lab::fault({"loss", "wan", "100"});  …  velora::lab::fault({"clear"});
//     velora::lab::inComputer([&] { /* sockets and netlink made here live in the lab */ });
//   }
//
// The lab needs root; without it every test of a Suite is skipped with a message saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lab_run.h"

namespace velora::lab {

// Lab addresses the tests name (docs/lab.md has the whole table).
inline constexpr const char* kComputer4 = "192.168.50.10";
inline constexpr const char* kComputer6 = "2001:db8:50::10";
inline constexpr const char* kHome4 = "192.168.50.1";
inline constexpr const char* kHome6 = "2001:db8:50::1";
inline constexpr const char* kHomeLinkLocal = "fe80::1";
inline constexpr const char* kHomeAlt4 = "192.168.50.254";
inline constexpr const char* kIsp4 = "100.64.0.1";
inline constexpr const char* kIsp6 = "2001:db8:64::1";

inline const std::string kNamespace = nsName("computer");

inline bool isRoot() {
  return geteuid() == 0;
}

inline bool up() {
  return run({script(), "up"}).status == 0;
}
inline bool down() {
  return run({script(), "down"}).status == 0;
}

// scripts/lab fault ARGS… ; true when it succeeded.
inline bool fault(std::vector<std::string> args) {
  args.insert(args.begin(), {script(), "fault"});
  return run(args).status == 0;
}

// Runs argv inside the computer's namespace.
inline Run exec(std::vector<std::string> argv,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", kNamespace});
  return run(argv, limit);
}

// Runs fn on a thread that has joined the named lab namespace (nsName("home") …): the
// sockets and netlink queries fn makes, and the threads it starts,
// live there. Returns false when it could not join.
inline bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

// Runs fn inside the computer's namespace, as inNamespace does.
inline bool inComputer(const std::function<void()>& fn) {
  return inNamespace(kNamespace, fn);
}

// A test suite that has the lab for itself: up before the first test, down after the last.
class Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready_ = false;
    if (!isRoot()) return;
    lock_ = lockLab();
    ready_ = up();
  }
  static void TearDownTestSuite() {
    if (!isRoot()) return;
    down();
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
  }
  void SetUp() override {
    if (!isRoot())
      GTEST_SKIP() << "the network lab needs root (it builds network namespaces); skipped";
    ASSERT_TRUE(ready_) << "scripts/lab up failed; see its output above";
    // Every test starts from a lab without faults.
    ASSERT_TRUE(fault({"clear"}));
  }

 private:
  static inline bool ready_ = false;
  static inline int lock_ = -1;
};

}  // namespace velora::lab
