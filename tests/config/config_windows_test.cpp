/*
 * Checks on Windows that the data folder comes from VL_DATA_DIR as given, or else from a velora
 * folder under APPDATA, and that failures name the path. The fixture works in a temporary root and
 * restores the saved variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../base/portable.h"
#include "config/config.h"

namespace velora::config {
namespace {

namespace fs = std::filesystem;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test::makeTempDir("velora-dir");
    // A fatal failure in SetUp keeps the test body from running, so no test builds its paths on an
    // empty root.
    ASSERT_FALSE(root.empty());
    for (const char* v : {"VL_DATA_DIR", "APPDATA"})
      if (const char* old = std::getenv(v)) saved.emplace_back(v, old);
  }
  void TearDown() override {
    test::unsetEnv("VL_DATA_DIR");
    for (auto& [k, v] : saved) test::setEnv(k, v);
    std::error_code ec;
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    fs::remove_all(root, ec);
  }
  std::string root;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DirTest, ChoosesAndCreatesTheFolder) {
  test::setEnv("VL_DATA_DIR", root + "/a/b");
  auto d = Dir();
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(*d, root + "/a/b");
  EXPECT_TRUE(fs::is_directory(*d));

  test::unsetEnv("VL_DATA_DIR");
  test::setEnv("APPDATA", root + "\\roaming");
  auto a = Dir();
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(*a, root + "\\roaming\\velora");
  EXPECT_TRUE(fs::is_directory(*a));
}

TEST_F(DirTest, ReportsAFolderThatCannotBeMade) {
  std::string file = root + "/plain";
  fclose(fopen(file.c_str(), "w"));
  // The parent is a plain file, so no folder can be created beneath it.
  test::setEnv("VL_DATA_DIR", file + "/sub");
  auto d = Dir();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find(file), std::string::npos);
}

TEST(TempDirTest, IsAFolderThatExists) {
  EXPECT_TRUE(fs::is_directory(TempDir())) << TempDir();
}

}  // namespace
}  // namespace velora::config
