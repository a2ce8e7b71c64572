/*
 * Checks how the data folder is chosen from the environment on Linux, that it is created with
 * private permissions, and that a failure is reported with the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"

namespace velora::config {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh root folder and puts the saved environment variables back afterwards,
// since the environment is shared by the whole process.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/velora-dir-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* v : {"VL_DATA_DIR", "XDG_DATA_HOME", "HOME"})
      if (const char* old = std::getenv(v)) saved.emplace_back(v, old);
  }
  void TearDown() override {
    // Unset first, so that a variable absent before the test is absent again; only those that had
    // a value were saved.
    unsetenv("VL_DATA_DIR");
    unsetenv("XDG_DATA_HOME");
    for (auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root);
  }
  std::string root;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DirTest, ChoosesAndCreatesTheFolder) {
  setenv("VL_DATA_DIR", (root + "/a/b").c_str(), 1);
  auto d = Dir();
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(*d, root + "/a/b");
  struct stat sb {};
  ASSERT_EQ(stat(d->c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(stat((root + "/a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u) << "missing parents get the same bits";

  setenv("VL_DATA_DIR", "", 1);  // empty behaves as unset
  setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  EXPECT_EQ(*Dir(), root + "/xdg/velora");

  unsetenv("XDG_DATA_HOME");
  setenv("HOME", (root + "/home").c_str(), 1);
  EXPECT_EQ(*Dir(), root + "/home/.local/share/velora");
}

TEST_F(DirTest, ReportsAFolderThatCannotBeMade) {
  std::string file = root + "/plain";
  // A plain file as the parent makes creating the subfolder fail whatever the user's rights.
  fclose(fopen(file.c_str(), "w"));
  setenv("VL_DATA_DIR", (file + "/sub").c_str(), 1);
  auto d = Dir();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find(file), std::string::npos);
}

}  // namespace
}  // namespace velora::config
