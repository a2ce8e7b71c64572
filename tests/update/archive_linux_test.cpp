/*
 * Packs archives in memory and checks what unpackArchive leaves on disk: modes, contents and links
 * for a good one, an error for bad ones. The error converts to true on failure, so ASSERT_FALSE
 * means success. Cases unpack into a fresh TempDir, so leftovers of one cannot affect the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "publish.h"
#include "update/archive.h"

namespace velora::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Archive, UnpacksFoldersFilesAndInsideLinks) {
  TempDir dir;
  // "deep/er/file" comes without entries for its parent folders, so unpacking has to make them.
  // "share/prog" points to share/velora, which is not in the archive: a link may dangle as long as
  // it stays inside.
  std::string a = packArchive({{'d', 0755, "share", ""},
                               {'f', 04777, "velora-monitor", "#!/bin/sh\n"},
                               {'f', 0600, "share/readme", "hello"},
                               {'f', 0644, "deep/er/file", "x"},
                               {'l', 0777, "share/prog", "velora"},
                               {'l', 0777, "current", "share/readme"}});
  ASSERT_FALSE(unpackArchive(a, dir.path()));
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "velora-monitor").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in view: 04777 must come out as 0755, and
  // 04755 would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-id or group/world write bits survive";
  EXPECT_EQ(testing::readText(dir.path() / "share/readme"), "hello");
  EXPECT_EQ(testing::readText(dir.path() / "deep/er/file"), "x");
  EXPECT_EQ(fs::read_symlink(dir.path() / "current"), "share/readme");
}

TEST(Archive, HostileArchivesWriteNothing) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string want;  // part of the error
  };
  // In the sibling link case "d/d/.." looks harmless when its parts are merely counted, but d is
  // the folder itself, so on disk the ".." climbs out. The NUL case gives its length, 3, because a
  // plain literal would end at "a".
  const Case cases[] = {
      {"absolute path", {{'f', 0644, "/tmp/velora-owned", "x"}}, "an absolute path"},
      {"climbs with ..", {{'f', 0644, "../outside", "x"}}, "\"..\""},
      {"climbs in the middle", {{'f', 0644, "a/../../outside", "x"}}, "\"..\""},
      {"empty path", {{'f', 0644, "", "x"}}, "an empty path"},
      {"empty component", {{'f', 0644, "a//b", "x"}}, "empty"},
      {"dot component", {{'f', 0644, "./a", "x"}}, "empty or \".\""},
      {"absolute link", {{'l', 0777, "passwd", "/etc/passwd"}}, "pointing out of its folder"},
      {"link climbing out", {{'l', 0777, "up", "../.."}}, "pointing out of its folder"},
      {"link climbing through a sibling link",
       {{'l', 0777, "d", "."}, {'l', 0777, "x", "d/d/.."}},
       "pointing out of its folder"},
      {"character device", {{'c', 0666, "null", ""}}, "not a file, folder or link"},
      {"block device", {{'b', 0666, "sda", ""}}, "not a file, folder or link"},
      {"named pipe", {{'p', 0666, "fifo", ""}}, "not a file, folder or link"},
      {"NUL in a path", {{'f', 0644, std::string("a\0b", 3), "x"}}, "NUL"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Unpacking goes one level down, so that "../outside" would land in dir, where the count below
    // sees it: "in" must be its sole entry.
    fs::path inside = dir.path() / "in";
    fs::create_directories(inside);
    auto err = unpackArchive(packArchive(c.entries), inside);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << c.name << ": " << err.text();
    EXPECT_TRUE(fs::is_empty(inside)) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << c.name;
  }
}

TEST(Archive, WritesNeverGoThroughALinkOrOverAName) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
  };
  // The last entry is the refused one in these cases; those before it are valid, so the folder
  // need not be empty afterwards.
  const Case cases[] = {
      {"a file through an inside link to a folder",
       {{'d', 0755, "real", ""}, {'l', 0777, "alias", "real"}, {'f', 0644, "alias/f", "x"}}},
      {"a file over a link", {{'l', 0777, "f", "g"}, {'f', 0644, "f", "x"}}},
      {"the same file twice", {{'f', 0644, "f", "x"}, {'f', 0644, "f", "y"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_TRUE(unpackArchive(packArchive(c.entries), dir.path())) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "f")) << c.name;
  }
}

TEST(Archive, MalformedArchives) {
  std::string good = packArchive({{'f', 0644, "a", "hello"}});
  const std::pair<const char*, std::string> cases[] = {
      {"not an archive", "PK\x03\x04"},
      {"cut in the data", good.substr(0, good.size() - 3)},
      {"no end mark", good.substr(0, good.size() - 1)},
      {"bytes after the end", good + "x"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    TempDir dir;
    EXPECT_TRUE(unpackArchive(bytes, dir.path())) << name;
    // "Bytes after the end" starts with a complete, valid file, yet even that one must not remain.
    EXPECT_TRUE(fs::is_empty(dir.path())) << name;
  }
}

}  // namespace
}  // namespace velora::update
