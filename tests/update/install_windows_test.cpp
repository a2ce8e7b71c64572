// Installing on Windows: the release is verified, then nothing is installed yet.
#include <gtest/gtest.h>

#include "../base/log_capture.h"
#include "publish.h"
#include "update/archive.h"
#include "update/install.h"

namespace velora::update {
namespace {

namespace fs = std::filesystem;
using testing::Key;
using testing::TempDir;

TEST(InstallWindows, VerifiesThenSaysItDoesNotInstall) {
  TempDir keys;
  Key code(keys.path(), "code.pem");
  const std::string bytes = packArchive({{'f', 0755, "velora-monitor.exe", "MZ"}});
  const std::string path = testing::writeText(keys.path() / "new.vlpk", bytes);
  const Layout l = systemLayout();
  EXPECT_FALSE(l.exe.empty());
  EXPECT_FALSE(installedVersion(l).empty()) << "the offer is made and the download verified";

  // The bytes are the same ones the accepted call below gets; the signature alone comes from a
  // second key, so this refusal is about the signature and nothing else.
  Key other(keys.path(), "other.pem");
  EXPECT_EQ(Install(l, path, other.sign(bytes), "0.4.8", code.pub).text(),
            "program archive signature check failed (signature does not match) — not "
            "installing");

  // Capturing starts after the refused attempt, so the single log line counted below belongs to
  // the accepted one.
  velora::testing::LogCapture logs;
  EXPECT_EQ(Install(l, path, code.sign(bytes), "0.4.8", code.pub).text(), kNotInstalledHere);
  EXPECT_EQ(logs.countStartingWith("update: 0.4.8 downloaded and verified"), 1);
  // Install put nothing in place, so there is no finished install to tell of and the line stays
  // empty.
  EXPECT_EQ(finishInstall(l, "0.4.8").line, "");
  EXPECT_TRUE(fs::exists(path)) << "the verified download stays";
}

}  // namespace
}  // namespace velora::update
