#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velora {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static unsigned mode(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0) << path;
    return sb.st_mode & 0777;
  }

  std::string root;
};

TEST_F(FileTest, ReadsWholeFilesIncludingThoseThatReportNoSize) {
  auto stat = file::read("/proc/self/stat");  // size 0, as every /proc file
  ASSERT_TRUE(stat.ok()) << stat.error().text();
  EXPECT_FALSE(stat->empty());

  auto missing = file::read(root + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + root + "/none: No such file or directory");
  auto dir = file::read(root);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "read " + root + ": Is a directory");
}

TEST_F(FileTest, PrivateWriteReplacesWholeAndLeavesNoTemporary) {
  const std::string path = root + "/ui.json";
  std::string big(100000, 'x');  // more than one write may take
  ASSERT_FALSE(file::writePrivate(path, "first"));
  ASSERT_FALSE(file::writePrivate(path, big));
  EXPECT_EQ(file::read(path).valueOr(""), big);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A temporary left behind by a crash is replaced, not an obstacle.
  ASSERT_FALSE(file::writePrivate(path + ".tmp", "stale"));
  ASSERT_FALSE(file::writePrivate(path, "second"));
  EXPECT_EQ(file::read(path).valueOr(""), "second");

  auto e = file::writePrivate(root + "/no/such/dir/ui.json", "x");
  EXPECT_EQ(e.text(), "No such file or directory");

  file::remove(path);
  file::remove(path);  // already gone: nothing to report
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileTest, MakeDirsCreatesEveryMissingFolderForTheOwnerOnly) {
  ::umask(022);
  ASSERT_FALSE(file::makeDirs(root + "/a/b/c"));
  EXPECT_EQ(mode(root + "/a"), 0700u);
  EXPECT_EQ(mode(root + "/a/b/c"), 0700u);
  EXPECT_FALSE(file::makeDirs(root + "/a/b/c"));  // already there

  ASSERT_FALSE(file::writePrivate(root + "/plain", "x"));
  EXPECT_EQ(file::makeDirs(root + "/plain").text(), "mkdir " + root + "/plain: not a directory");
  EXPECT_EQ(file::makeDirs(root + "/plain/sub").text(),
            "mkdir " + root + "/plain/sub: Not a directory");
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
  EXPECT_EQ(bad.error().text(), "open " + root + "/no/agent.log: No such file or directory");
}

}  // namespace
}  // namespace velora
