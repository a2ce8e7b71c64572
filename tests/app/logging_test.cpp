/*
 * Checks which file setupLoggingIn chooses for the log, what it writes there first, and when it
 * drops an old file. The fixture makes a data folder and a temporary folder under a root of its
 * own and sets the process-wide log sinks aside. The tests then call setupLoggingIn and look at
 * logPath() or at the file itself. The data folder is tried first, then the temporary one, and if
 * neither can be used the path is empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../base/portable.h"
#include "app/logging.h"
#include "base/log.h"

namespace velora::app {
namespace {

namespace fs = std::filesystem;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test::makeTempDir("velora-log");
    data = root + "/data";
    temp = root + "/tmp";
    fs::create_directories(data);
    fs::create_directories(temp);
    // setSinks returns the sinks it replaces; TearDown puts them back so that later tests log as
    // before.
    saved = log::setSinks({});
  }
  void TearDown() override {
    log::setSinks(saved);
    fs::remove_all(root);
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string root, data, temp;
  std::vector<log::Sink> saved;
};

TEST_F(LoggingTest, BannerNamesTheFileAndLinesCarryTheLocalStamp) {
  setupLoggingIn(data, temp);
  log::line("startup: begin");
  EXPECT_EQ(logPath(), data + "/agent.log");
  std::string text = read(data + "/agent.log");
#ifdef _WIN32
  EXPECT_NE(text.find("── Velora Monitor 0.4.7 · windows/"), std::string::npos);
#else
  EXPECT_NE(text.find("── Velora Monitor 0.4.7 · linux/"), std::string::npos);
#endif
  EXPECT_NE(text.find(" · log=" + data + "/agent.log ──\n"), std::string::npos);
  // "2026/12/15 02:15:21 startup: begin\n"
  auto pos = text.find("startup: begin\n");
  ASSERT_NE(pos, std::string::npos);
  // The stamp is 20 characters: 10 of date, a space, 8 of time and a space.
  std::string stamp = text.substr(pos - 20, 20);
  EXPECT_EQ(stamp[4], '/');
  EXPECT_EQ(stamp[7], '/');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[19], ' ');
}

TEST_F(LoggingTest, FileOverFiveMiBIsStartedAfresh) {
  struct Case {
    long long size;
    bool kept;
  } cases[] = {{kLogResetBytes, true}, {kLogResetBytes + 1, false}};
  for (const auto& c : cases) {
    std::string p = data + "/agent.log";
    fs::remove(p);
    { std::ofstream f(p); }
    // Sets the size without writing the bytes out.
    fs::resize_file(p, static_cast<uintmax_t>(c.size));
    setupLoggingIn(data, temp);
    auto size = static_cast<long long>(fs::file_size(p));
    // The banner makes a kept file grow past its old size, while a fresh one holds little more
    // than the banner.
    if (c.kept)
      EXPECT_GT(size, c.size) << "a file of exactly 5 MiB is appended to";
    else
      EXPECT_LT(size, 1000) << "a larger one is deleted first";
  }
}

#ifndef _WIN32  // folder modes are POSIX's; Windows keeps access lists instead
TEST_F(LoggingTest, FallsBackToTheTemporaryFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Mode 0500 lets the folder be read and entered, but no file be created in it.
  chmod(data.c_str(), 0500);
  setupLoggingIn(data, temp);
  chmod(data.c_str(), 0700);
  EXPECT_EQ(logPath(), temp + "/velora-agent.log");
  EXPECT_NE(read(temp + "/velora-agent.log").find("log=" + temp + "/velora-agent.log"),
            std::string::npos);
}
#endif

TEST_F(LoggingTest, FallsBackWhenTheDataFolderIsUnusable) {
  // A data "folder" that is a plain file cannot hold the log, even for root.
  std::string notDir = root + "/file";
  { std::ofstream f(notDir); }
  setupLoggingIn(notDir, temp);
  EXPECT_EQ(logPath(), temp + "/velora-agent.log");
  setupLoggingIn("", root + "/missing");
  EXPECT_EQ(logPath(), "") << "no file at all: standard error only";
}

}  // namespace
}  // namespace velora::app
