// The desktop's programs on Linux: the browser's opener answered once it runs and
// collected when it ends, and an updated program told apart from the running one by
// the file's identity, not its times.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/autostart.h"
#include "app/desktop_ops.h"

namespace velora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velora-ops-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The process's state letter from /proc ('Z' for a zombie); 0 once it is gone.
char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (up to 10 s) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// An opener standing in for xdg-open: notes its process id, then waits for the test to
// let it go (at most 20 s), then ends with the given status.
std::vector<std::string> blockingOpener(const TempDir& dir, int id, int status = 0) {
  const std::string script = dir.path() + "/opener.sh";
  if (!fs::exists(script)) {
    writeFile(script,
              "#!/bin/sh\n"
              "echo $$ > \"$1.pid\"\n"
              "i=0\n"
              "while [ ! -e \"$1.go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
              "exit \"$2\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  return {script, dir.path() + "/" + std::to_string(id), std::to_string(status)};
}

pid_t openerPid(const TempDir& dir, int id) {
  pid_t pid = 0;
  eventually([&] {
    pid = std::atoi(readFile(dir.path() + "/" + std::to_string(id) + ".pid").c_str());
    return pid > 0;
  });
  return pid;
}

TEST(OpenInBrowser, AnswersOnceTheOpenerRunsAndCollectsItWhenItEnds) {
  TempDir dir;
  const size_t threadsBefore = threadCount();
  constexpr int kOpeners = 12;
  for (int i = 0; i < kOpeners; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(openInBrowser("https://velora.example/help", blockingOpener(dir, i)));
    // Answered while the opener still runs (a browser on its way), not once it ended.
    pid_t pid = openerPid(dir, i);
    ASSERT_GT(pid, 0);
    EXPECT_NE(processState(pid), 0);
    EXPECT_NE(processState(pid), 'Z');
  }
  // However many openers are busy, one thread watches them all.
  EXPECT_LE(threadCount(), threadsBefore + 1);

  for (int i = 0; i < kOpeners; ++i) writeFile(dir.path() + "/" + std::to_string(i) + ".go", "");
  for (int i = 0; i < kOpeners; ++i) {
    pid_t pid = openerPid(dir, i);
    EXPECT_TRUE(eventually([&] { return processState(pid) == 0; }))
        << "opener " << pid << " left as " << processState(pid);
  }
  // With nothing left to collect, the watching thread ends too.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
}

TEST(OpenInBrowser, AnOpenerThatFailsOrCannotStartIsAnError) {
  TempDir dir;
  EXPECT_FALSE(openInBrowser("https://velora.example/", {"true"}));
  Error failed = openInBrowser("https://velora.example/", {"false"});
  EXPECT_EQ(failed.text(), "no web browser could be opened");
  Error missing = openInBrowser("https://velora.example/", {dir.path() + "/no-such-opener"});
  EXPECT_EQ(missing.text(),
            "exec: \"" + dir.path() + "/no-such-opener\": No such file or directory");
}

// A package upgrade renames the new program into place with the file times the package
// recorded, older than this process's start: the identity tells, the times do not.
TEST(ProgramReplaced, ByTheFilesIdentityWhateverItsTimes) {
  TempDir dir;
  const std::string exe = dir.path() + "/velora-monitor";
  const auto packaged = fs::file_time_type::clock::now() - 24h;
  writeFile(exe, "0.4.7");
  fs::last_write_time(exe, packaged);
  auto running = fileIdentity(exe);
  ASSERT_TRUE(running);
  EXPECT_FALSE(programReplaced(*running, exe));

  writeFile(exe + ".new", "0.4.8");
  fs::last_write_time(exe + ".new", packaged);
  fs::rename(exe + ".new", exe);
  EXPECT_LT(fs::last_write_time(exe), fs::file_time_type::clock::now() - 1h)
      << "the new file carries the package's older time";
  EXPECT_TRUE(programReplaced(*running, exe));

  // Removed and not replaced (uninstalled): nothing to restart into.
  fs::remove(exe);
  EXPECT_FALSE(programReplaced(*running, exe));
}

TEST(ProgramReplaced, TheRunningProgramIsTheOneAtItsPath) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  auto running = runningProgramIdentity();
  ASSERT_TRUE(running);
  EXPECT_EQ(running, fileIdentity(*exe));
  EXPECT_FALSE(programReplaced(*running, *exe));
}

}  // namespace
}  // namespace velora::app
