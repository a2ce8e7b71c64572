#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include "portable.h"

namespace velora {
namespace {

// The system's own words differ between Linux and Windows (and Wine): on Windows only the
// prefix is ours, and some text of the system's must follow it.
void expectSystemError(const std::string& text, const std::string& prefix,
                       const std::string& linuxText) {
#ifdef _WIN32
  (void)linuxText;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size()) << text;
#else
  EXPECT_EQ(text, prefix + linuxText);
#endif
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test::makeTempDir("velora-file");
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override { std::filesystem::remove_all(root); }

#ifndef _WIN32
  static unsigned mode(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0) << path;
    return sb.st_mode & 0777;
  }
#endif

  std::string root;
};

TEST_F(FileTest, ReadsWholeFilesIncludingThoseThatReportNoSize) {
#ifndef _WIN32
  auto stat = file::read("/proc/self/stat");  // size 0, as every /proc file
  ASSERT_TRUE(stat.ok()) << stat.error().text();
  EXPECT_FALSE(stat->empty());
#endif
  std::string big(20000, 'y');  // more than one read takes
  ASSERT_FALSE(file::writePrivate(root + "/big", big));
  EXPECT_EQ(file::read(root + "/big").valueOr(""), big);

  auto missing = file::read(root + "/none");
  ASSERT_FALSE(missing.ok());
  expectSystemError(missing.error().text(),
                    "open " + root + "/none: ", "No such file or directory");
  auto dir = file::read(root);
  ASSERT_FALSE(dir.ok());
#ifdef _WIN32
  // Windows refuses to open a folder as a file at all.
  expectSystemError(dir.error().text(), "open " + root + ": ", "");
#else
  EXPECT_EQ(dir.error().text(), "read " + root + ": Is a directory");
#endif
}

TEST_F(FileTest, PrivateWriteReplacesWholeAndLeavesNoTemporary) {
  const std::string path = root + "/ui.json";
  std::string big(100000, 'x');  // more than one write may take
  ASSERT_FALSE(file::writePrivate(path, "first"));
  ASSERT_FALSE(file::writePrivate(path, big));
  EXPECT_EQ(file::read(path).valueOr(""), big);
#ifndef _WIN32
  EXPECT_EQ(mode(path), 0600u);
#endif
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A temporary left behind by a crash is replaced, not an obstacle.
  ASSERT_FALSE(file::writePrivate(path + ".tmp", "stale"));
  ASSERT_FALSE(file::writePrivate(path, "second"));
  EXPECT_EQ(file::read(path).valueOr(""), "second");

  auto e = file::writePrivate(root + "/no/such/dir/ui.json", "x");
  expectSystemError(e.text(), "", "No such file or directory");

  file::remove(path);
  file::remove(path);  // already gone: nothing to report
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileTest, MakeDirsCreatesEveryMissingFolderForTheOwnerOnly) {
#ifndef _WIN32
  ::umask(022);
#endif
  ASSERT_FALSE(file::makeDirs(root + "/a/b/c"));
#ifndef _WIN32
  EXPECT_EQ(mode(root + "/a"), 0700u);
  EXPECT_EQ(mode(root + "/a/b/c"), 0700u);
#endif
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
  EXPECT_FALSE(file::makeDirs(root + "/a/b/c"));  // already there

  ASSERT_FALSE(file::writePrivate(root + "/plain", "x"));
  EXPECT_EQ(file::makeDirs(root + "/plain").text(), "mkdir " + root + "/plain: not a directory");
  expectSystemError(file::makeDirs(root + "/plain/sub").text(),
                    "mkdir " + root + "/plain/sub: ", "Not a directory");
}

TEST_F(FileTest, AppendFileKeepsAddingAndStartsAfreshWhenTooBig) {
  const std::string path = root + "/agent.log";
  {
    auto f = file::AppendFile::open(path, 10);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_TRUE(f->write("one\n"));
  }
  {
    auto f = file::AppendFile::open(path, 10);  // 4 bytes: kept
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->write("two\nthree\n"));
  }
  EXPECT_EQ(file::read(path).valueOr(""), "one\ntwo\nthree\n");
  {
    auto f = file::AppendFile::open(path, 10);  // 14 bytes: over the limit
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->write("four\n"));
  }
  EXPECT_EQ(file::read(path).valueOr(""), "four\n");

  auto bad = file::AppendFile::open(root + "/no/agent.log", 10);
  ASSERT_FALSE(bad.ok());
  expectSystemError(bad.error().text(),
                    "open " + root + "/no/agent.log: ", "No such file or directory");
}

}  // namespace
}  // namespace velora
