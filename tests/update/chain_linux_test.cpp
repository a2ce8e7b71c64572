// The whole way of a release: the publisher's tool signs it, the test server serves it,
// and the agent's update code checks, downloads, verifies and installs it for one user.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "publish.h"
#include "testserver/fixture.h"
#include "testserver/server.h"
#include "update/install.h"
#include "update/update.h"

namespace velora::update {
namespace {

namespace fs = std::filesystem;
using testing::Key;
using testing::TempDir;

// Runs a command through the shell and returns its exit status, or -1 if it did not exit normally.
// Single quotes keep "Faster checks." one argument, so an argument must not contain a single quote
// itself.
int run(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  int status = std::system((cmd + ">/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReleaseChain, PublishedByVeloraReleaseInstalledFromTheTestServer) {
  TempDir work;
  // The manifest and the program archive are signed with different keys. The agent script written
  // next records its arguments in "started", then stays up while pending.json exists, for at most
  // 100 × 0.05 s = 5 s.
  Key manifestKey(work.path(), "manifest.pem"), codeKey(work.path(), "code.pem");

  // A build tree whose agent only says it was started.
  testing::writeText(work.path() / "build/src/app/velora-monitor",
                     "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" > \"$d/started\"\n"
                     "i=0; while [ -e \"$d/../pending.json\" ] && [ $i -lt 100 ]; do sleep 0.05; "
                     "i=$((i+1)); done\n",
                     0755);
  // The desktop's programs beside it travel with it.
  testing::writeText(work.path() / "build/src/app/velora-monitor-shell", "#!/bin/sh\n# shell\n",
                     0755);
  testing::writeText(work.path() / "build/src/app/velora-monitor-window", "#!/bin/sh\n# window\n",
                     0755);
  fs::path out = work.path() / "downloads";
  ASSERT_EQ(run({VELORA_RELEASE_BIN, "--build", (work.path() / "build").string(), "--version",
                 "0.4.8", "--notes", "Faster checks.", "--manifest-key", manifestKey.pem,
                 "--code-key", codeKey.pem, "--out", out.string()}),
            0);

  testserver::TempCerts certs;
  ASSERT_TRUE(certs.ok());
  testserver::Options o;
  o.certFile = certs.cert();
  o.keyFile = certs.key();
  o.listen = {"127.0.0.1"};
  // Port 0 lets the system choose a free one, so the host name below can be built only after
  // start(), from httpsPort().
  o.httpsPort = 0;
  o.udpPort = -1;
  o.downloads = out.string();
  testserver::TestServer server(o);
  ASSERT_FALSE(server.start());

  // Filled by position: manifest key, code key, CA file, platform. Swapping the two keys would
  // still compile, and then fail the signature checks.
  Trust trust{manifestKey.pub, codeKey.pub, certs.ca(), "linux-amd64"};
  std::string host = "localhost:" + std::to_string(server.httpsPort());
  auto offered = Check(Context::background(), {host}, "0.4.7", trust);
  ASSERT_TRUE(offered) << offered.error().text();
  // Two layers: an empty Result is an error, an empty optional inside it means nothing is offered.
  // Both are checked before the double dereference, and info refers into offered, which must
  // outlive it.
  ASSERT_TRUE(offered->has_value());
  const Info& info = **offered;
  EXPECT_EQ(info.version, "0.4.8");
  EXPECT_EQ(info.notes, "Faster checks.");
  EXPECT_FALSE(info.urgent);

  TempDir home;
  auto path = Download(Context::background(), info.file.url, info.file.sha256, info.file.size,
                       (work.path() / "data/updates/0.4.8").string(), nullptr, trust);
  ASSERT_TRUE(path) << path.error().text();
  // The digest given to Download came from the signed manifest. The archive's own signature is
  // fetched separately and is checked by Install against the code key.
  auto sig = getSmall(Context::background(), info.file.url + ".sig", kSignatureLimit, trust);
  ASSERT_TRUE(sig) << sig.error().text();

  Layout l{home.path().string(), ""};
  // The exe is filled in second because its path needs libDir(). It must lie in a version folder
  // under there, or Install would treat the program as packaged and refuse.
  l.exe = testing::writeText(fs::path(l.libDir()) / "0.4.7/velora-monitor", "#!/bin/sh\n", 0755);
  InstallOptions opt;
  opt.confirmWithin = 5s;
  ASSERT_FALSE(Install(l, *path, *sig, info.version, trust.codeKey, opt));
  fs::path newExe = fs::path(l.libDir()) / "0.4.8/velora-monitor";
  EXPECT_EQ(fs::read_symlink(l.binLink()), newExe);
  EXPECT_EQ(testing::readText(newExe.parent_path() / "velora-monitor-shell"),
            "#!/bin/sh\n# shell\n");
  EXPECT_EQ(testing::readText(newExe.parent_path() / "velora-monitor-window"),
            "#!/bin/sh\n# window\n");
  EXPECT_EQ(fs::status(newExe.parent_path() / "velora-monitor-shell").permissions() &
                fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The new version runs as a process of its own, so its file may appear after Install has
  // returned; wait up to 100 × 50 ms = 5 s.
  for (int i = 0; i < 100 && !fs::exists(newExe.parent_path() / "started"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::readText(newExe.parent_path() / "started"), "-relaunch-wait\n");
  // From here the test plays the new version's start-up: with exe in the 0.4.8 folder,
  // finishInstall confirms the update and removes 0.4.7.
  l.exe = newExe.string();
  EXPECT_EQ(finishInstall(l, "0.4.8").line, "update: now running 0.4.8; 0.4.7 removed");
}

TEST(ReleaseChain, TheToolPrintsAKeysPublicHalf) {
  TempDir work;
  Key k(work.path(), "k.pem");
  std::string outFile = (work.path() / "pub.txt").string();
  // run() cannot be used here, as it sends the output to /dev/null.
  std::string cmd =
      std::string("'") + VELORA_RELEASE_BIN + "' pubkey '" + k.pem + "' > '" + outFile + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testing::readText(outFile), k.pub + "\n");
}

}  // namespace
}  // namespace velora::update
