// Updating an installed agent in the lab, the way a user meets it. The agent runs from the
// per-user layout that scripts/install-user makes, in a home folder of the test's own; the
// publisher's tool (velora-release) puts newer versions on the lab's test server, signed
// with keys made for this run; the page's operations (CheckForUpdates, UpdateStatus,
// InstallUpdate), sent as the page sends them, offer and install them. A version that
// does not start leaves the installed one in place and running again; one that starts
// takes over and the old one ends. The agent runs headless (no display, no session bus),
// so the hand-over has no single-instance lock to lean on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "agent_process.h"
#include "base/buildinfo.h"
#include "lab_testserver.h"
#include "page_call.h"
#include "update/sign.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// v with its last number raised by n: "0.4.7", 2 → "0.4.9".
std::string bump(const std::string& v, int n) {
  auto dot = v.rfind('.');
  return v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + n);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& text, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

// The processes that run a program from under dir (the agent, a watcher forked from it).
std::vector<pid_t> runningFrom(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);  // fails for a process that has ended
    if (!ec && exe.string().rfind(dir + "/", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

// The page's address and token, as the agent leaves them in ui.json.
struct Page {
  int port = 0;
  std::string token;
};

// One of the page's operations, sent as the page sends it (POST /api/NAME with the token,
// the arguments as a JSON array) from inside the lab's computer; the answer's "result".
// Sets err when there was no answer or it was not a success.
json call(const Page& page, const std::string& op, std::string& err) {
  std::string answer;
  // CheckForUpdates takes up to 45 s.
  bool joined =
      inComputer([&] { answer = postPageOp(page.port, page.token, op, json::array(), 60); });
  if (!joined) answer.clear();
  return pageResult(op, answer, err);
}

class UpdateLabTest : public Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The agent's updates start processes that outlive the agent (a watcher, the new
    // version); they stay this test's children, so the test sees them end and reaps them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Headless, as on a server: no display and no session bus reach the agent.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(v);
    home = agent.dataDir() + "/home";
    work = agent.dataDir() + "/work";
    lib = home + "/.local/lib/velora-monitor";
    link = home + "/.local/bin/velora-monitor";
    agent.setProgram(link);
    agent.setEnv("HOME", home);
    for (const char* v : {"CONFIG", "CACHE", "STATE", "RUNTIME"})
      agent.setEnv(std::string("XDG_") + v + (std::string(v) == "RUNTIME" ? "_DIR" : "_HOME"),
                   home + "/xdg-" + v);
  }

  void TearDown() override {
    agent.stop();
    // Whatever the updates left running, by pid: SIGTERM, then SIGKILL after 10 s.
    std::set<pid_t> left;
    for (pid_t p : runningFrom(lib)) {
      kill(p, SIGTERM);
      left.insert(p);
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!left.empty()) {
      for (auto it = left.begin(); it != left.end();)
        it = waitpid(*it, nullptr, WNOHANG) == 0 ? std::next(it) : left.erase(it);
      if (left.empty()) break;
      if (std::chrono::steady_clock::now() > until) {
        for (pid_t p : left) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
        }
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    reapAll();
    stopTestServer(server);
    if (HasFailure())
      std::cerr << "agent log:\n" << agent.log() << "\nstandard error:\n" << readFile(errLog());
  }

  std::string errLog() const { return agent.dataDir() + "/stderr.log"; }

  // The processes that have ended among those left to this test (reparented to it).
  void reapAll() {
    for (pid_t p : seen) waitpid(p, nullptr, WNOHANG);
  }
  // The one agent running from the installed versions, and the version folder it runs
  // from; {-1, what ran} when there is not exactly one within 10 s (a watcher that has
  // just seen its new version confirm ends within a tenth of a second).
  std::pair<pid_t, std::string> theAgent() {
    std::vector<pid_t> pids;
    AgentProcess::waitFor(
        [&] {
          reapAll();
          pids = runningFrom(lib);
          seen.insert(pids.begin(), pids.end());
          return pids.size() == 1;
        },
        10s);
    if (pids.size() != 1) return {-1, std::to_string(pids.size()) + " agents"};
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/exe", ec);
    return {pids[0], exe.parent_path().filename().string()};
  }

  // The page of the agent that runs now: once ui.json names a token other than before's
  // and the agent answers on it.
  Page waitForPage(const std::string& before = "") {
    Page p;
    AgentProcess::waitFor(
        [&] {
          auto j = json::parse(readFile(agent.dataDir() + "/ui.json"), nullptr, false);
          if (!j.is_object() || !j.contains("token") || j["token"] == before) return false;
          p = {j.value("port", 0), j.value("token", "")};
          std::string err;
          return !call(p, "UpdateStatus", err).is_null();
        },
        30s);
    return p;
  }

  json callOk(const Page& p, const std::string& op) {
    std::string err;
    json r = call(p, op, err);
    EXPECT_EQ(err, "");
    return r;
  }

  // velora-release of the program in build as version, into the folder the test server
  // serves.
  bool publish(const std::string& build, const std::string& version) {
    auto r = run({binaryDir() + "/tools/release/velora-release", "--build", build, "--version",
                  version, "--notes", "Faster checks.", "--manifest-key", work + "/manifest.pem",
                  "--code-key", work + "/code.pem", "--out", work + "/downloads"});
    return r.status == 0;
  }

  bool logged(const std::string& line) { return agent.log().find(line) != std::string::npos; }

  AgentProcess agent;
  pid_t server = -1;
  std::string home, work, lib, link;
  std::set<pid_t> seen;
};

TEST_F(UpdateLabTest, AnInstalledAgentTakesANewerVersionAndKeepsItsOwnWhenTheNewOneFails) {
  const std::string installed = kVersion, failing = bump(installed, 1), next = bump(installed, 2);

  // The publisher's two key pairs, made for this run; the agent trusts their public halves.
  for (const char* name : {"manifest", "code"}) {
    auto kp = update::generateKeyPair();
    ASSERT_TRUE(kp) << kp.error().text();
    writeFile(work + "/" + name + ".pem", kp->privatePem, 0600);
    agent.setEnv(std::string(name) == "manifest" ? "VL_LAB_UPDATE_KEY" : "VL_LAB_CODESIGN_KEY",
                 kp->publicKey);
  }
  // The installed version, put in place as a user would.
  ASSERT_EQ(
      run({"env", "HOME=" + home, sourceDir() + "/scripts/install-user", VELORA_UPDATE_AGENT_BUILD})
          .status,
      0);
  ASSERT_EQ(fs::read_symlink(link).string(), lib + "/" + installed + "/velora-monitor")
      << "scripts/install-user installs the project's version, the one the build reports";
  // The first release: a program that ends at once with an error, as one that cannot
  // start would.
  writeFile(work + "/failing/velora-monitor", "#!/bin/sh\necho failing to start >&2\nexit 3\n",
            0755);
  ASSERT_TRUE(publish(work + "/failing", failing));
  server = startTestServer({"--downloads", work + "/downloads"});
  ASSERT_GT(server, 0) << "the test server did not start";

  ASSERT_TRUE(agent.start(errLog()));
  Page page = waitForPage();
  ASSERT_GT(page.port, 0) << "the agent's page did not answer";
  auto [first, firstVersion] = theAgent();
  ASSERT_EQ(firstVersion, installed);

  {
    SCOPED_TRACE("the page offers the published version");
    json u = callOk(page, "CheckForUpdates");
    EXPECT_EQ(u.value("current", ""), installed) << u;
    EXPECT_EQ(u.value("version", ""), failing) << u;
    EXPECT_EQ(u.value("notes", ""), "Faster checks.") << u;
    EXPECT_EQ(u.value("show", false), true) << u;
    EXPECT_EQ(u.value("state", "?"), "") << u;
    EXPECT_FALSE(u.contains("packaged")) << "installed per user, the agent updates itself: " << u;
    EXPECT_FALSE(u.contains("checkError")) << u;
  }

  {
    SCOPED_TRACE("a new version that does not start leaves the installed one running");
    EXPECT_TRUE(callOk(page, "InstallUpdate").is_null());
    EXPECT_TRUE(AgentProcess::waitFor([&] { return !agent.running(); }, 30s))
        << "the agent did not end to let the new version start";
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] { return logged("update: " + failing + " did not start — back on " + installed); },
        30s));
    EXPECT_NE(readFile(errLog()).find("failing to start"), std::string::npos)
        << "the new version was started";
    EXPECT_EQ(fs::read_symlink(link).string(), lib + "/" + installed + "/velora-monitor");
    EXPECT_FALSE(fs::exists(lib + "/" + failing)) << "the failed version's folder is removed";
    EXPECT_FALSE(fs::exists(lib + "/pending.json"));
    page = waitForPage(page.token);
    auto [again, againVersion] = theAgent();
    EXPECT_EQ(againVersion, installed);
    EXPECT_NE(again, first) << "the installed version was started again";
    json u = callOk(page, "UpdateStatus");
    EXPECT_EQ(u.value("current", ""), installed) << u;
    EXPECT_EQ(u.value("state", "?"), "") << u;
  }

  {
    SCOPED_TRACE("a new version that starts takes over and the old one ends");
    ASSERT_TRUE(publish(VELORA_UPDATE_AGENT_BUILD, next));
    auto [old, oldVersion] = theAgent();
    ASSERT_GT(old, 0) << oldVersion;
    json u = callOk(page, "CheckForUpdates");
    EXPECT_EQ(u.value("version", ""), next) << u;
    EXPECT_EQ(u.value("show", false), true) << u;
    EXPECT_TRUE(callOk(page, "InstallUpdate").is_null());
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] {
          reapAll();
          return logged("update: now running " + next + "; " + installed + " removed");
        },
        60s));
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] {
          reapAll();
          return kill(old, 0) != 0;
        },
        10s))
        << "the old version is still running";
    EXPECT_EQ(fs::read_symlink(link).string(), lib + "/" + next + "/velora-monitor");
    EXPECT_FALSE(fs::exists(lib + "/" + installed)) << "the old version's folder is removed";
    EXPECT_FALSE(fs::exists(lib + "/pending.json"));
    page = waitForPage(page.token);
    auto [now, nowVersion] = theAgent();
    EXPECT_EQ(nowVersion, next);
    u = callOk(page, "CheckForUpdates");
    EXPECT_EQ(u.value("current", ""), next) << u;
    EXPECT_FALSE(u.contains("version")) << "nothing newer is offered: " << u;
    EXPECT_FALSE(u.contains("checkError")) << u;
    EXPECT_TRUE(u.contains("checked")) << u;
  }
  // The installed version ended cleanly both times it handed over; the new one still runs.
  std::string l = agent.log();
  size_t exits = 0;
  for (size_t at = 0; (at = l.find("clean exit", at)) != std::string::npos; ++at) ++exits;
  EXPECT_EQ(exits, 2u);
}

}  // namespace
}  // namespace velora::lab
