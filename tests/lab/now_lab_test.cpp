// What the user reads while things go wrong, at the shipped cadences (verdicts every 30 s,
// a lookup every 30 s): the agent in the lab's computer, the Overview's banner, grade and
// tiles read through the page's Status every couple of seconds, faults one after another.
// Each fault must be named right within seconds, never beside a "good" grade, and once it
// ends the banner must stop calling it current. The seconds each took are printed. Last,
// the computer's own link loses its carrier: the banner names the link, not the router.
//
// With VL_NOW_SCREENSHOTS=DIR the Overview is photographed during each fault by Chromium
// running in the lab's computer (DIR/now-<fault>.png).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent_process.h"
#include "page_call.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A program started in the lab's computer, stopped by its pid.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", kNamespace});
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // Its own process group, so that stopping it stops the shell's children too.
      setpgid(0, 0);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class NowLabTest : public Suite {
 protected:
  void TearDown() override {
    agent.stop();
    if (HasFailure()) std::cerr << "agent log:\n" << agent.log() << "\n";
  }

  // One of the page's operations from inside the computer, as the page sends it.
  std::optional<json> call(const std::string& op) {
    if (port_ == 0) {
      std::ifstream f(agent.dataDir() + "/ui.json");
      auto j = json::parse(f, nullptr, false);
      if (!j.is_object()) return std::nullopt;
      port_ = j.value("port", 0);
      token_ = j.value("token", "");
      url_ = j.value("url", "");
    }
    std::string answer, err;
    inComputer([&] { answer = postPageOp(port_, token_, op, json::array(), 20); });
    json result = pageResult(op, answer, err);
    if (!err.empty()) return std::nullopt;
    return result;
  }

  // The status as the page reads it; checks on every read that one state shows everywhere.
  std::optional<json> status() {
    auto s = call("Status");
    if (!s) return s;
    const std::string tone = (*s)["banner"].value("tone", "");
    const std::string grade = s->value("grade", "");
    EXPECT_FALSE(tone == "bad" && grade == "good")
        << "a bad banner beside the grade good: " << (*s)["banner"].dump();
    EXPECT_FALSE(tone == "good" && (grade == "bad" || grade == "worse"))
        << "a good banner beside the grade " << grade << ": " << (*s)["banner"].dump();
    return s;
  }

  // Polls the status every 2 s until pred holds; the seconds it took, or -1 after limit.
  template <class Pred>
  int secondsUntil(Pred pred, std::chrono::seconds limit, json* last = nullptr) {
    const auto from = SteadyClock::now();
    while (SteadyClock::now() - from < limit) {
      if (auto s = status()) {
        if (last) *last = *s;
        if (pred(*s))
          return static_cast<int>(
              std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - from).count());
      }
      std::this_thread::sleep_for(2s);
    }
    return -1;
  }

  static std::string head(const json& s) { return s["banner"].value("head", ""); }
  static std::string tone(const json& s) { return s["banner"].value("tone", ""); }
  static bool badOrWarn(const json& s) { return tone(s) == "bad" || tone(s) == "warn"; }

  // The Overview as Chromium draws it in the computer, when screenshots are asked for.
  void screenshot(const std::string& name) {
    const char* dir = std::getenv("VL_NOW_SCREENSHOTS");
    if (!dir || !*dir || url_.empty()) return;
    std::string out = std::string(dir) + "/now-" + name + ".png";
    char profile[] = "/tmp/velora-now-chromium-XXXXXX";
    if (!mkdtemp(profile)) return;
    // Chromium's complaints about the missing desktop bus go nowhere.
    auto r =
        exec({"sh", "-c", "exec chromium \"$@\" 2>/dev/null", "chromium", "--headless",
              "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--hide-scrollbars",
              std::string("--user-data-dir=") + profile, "--window-size=1100,1000",
              "--virtual-time-budget=6000", "--screenshot=" + out, url_},
             60s);
    std::filesystem::remove_all(profile);
    std::printf("screenshot of the Overview during %s: %s (status %d)\n", name.c_str(), out.c_str(),
                r.status);
  }

  // After a fault ends: the seconds until the banner is no longer bad, checked for a while
  // after that so that it does not come back.
  int secondsToCalm(const std::string& what) {
    json last;
    int secs = secondsUntil([](const json& s) { return tone(s) != "bad"; }, 120s, &last);
    EXPECT_GE(secs, 0) << what << ": still a bad banner 120 s after the fault ended: "
                       << last["banner"].dump();
    EXPECT_LE(secs, 90) << what;
    const auto until = SteadyClock::now() + 12s;
    while (SteadyClock::now() < until) {
      if (auto s = status()) {
        EXPECT_NE(tone(*s), "bad") << what << ": " << (*s)["banner"].dump();
      }
      std::this_thread::sleep_for(2s);
    }
    return secs;
  }

  AgentProcess agent;
  int port_ = 0;
  std::string token_, url_;
};

TEST_F(NowLabTest, TheBannerNamesEachFaultWithinSecondsAndLetsGoWhenItEnds) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // the figures as they come
  agent.setFastCadence(false);               // the shipped cadences
  ASSERT_TRUE(agent.start());
  json last;
  {
    SCOPED_TRACE("a healthy network after the warm-up");
    int secs = secondsUntil(
        [](const json& s) {
          return !s.value("warmingUp", true) && s["now"].is_object() &&
                 s["now"].value("judged", false) && tone(s) == "good" &&
                 s["ispHop"].value("src", "") == "ping";
        },
        180s, &last);
    ASSERT_GE(secs, 0) << last.dump();
    std::printf("healthy and judged after %d s\n", secs);
  }

  {
    SCOPED_TRACE("20 % loss on the home link, the processor busy at low priority");
    Background busy({"nice", "-n", "19", "sh", "-c", "while :; do :; done"});
    ASSERT_TRUE(fault({"loss", "lan", "20"}));
    int secs = secondsUntil(
        [](const json& s) {
          return badOrWarn(s) && lower(head(s)).find("router") != std::string::npos;
        },
        60s, &last);
    std::printf("router loss: the banner named the router after %d s\n", secs);
    EXPECT_GE(secs, 0) << last["banner"].dump();
    EXPECT_LE(secs, 30);
    EXPECT_EQ(lower(head(last)).find("computer"), std::string::npos) << head(last);
    // The loss shows on the router's tile and on every tile past it.
    for (const char* tile : {"gateway", "isp", "internet"})
      EXPECT_EQ(last["tones"].value(tile, ""), "bad") << tile << ": " << last["tones"].dump();
    screenshot("router-loss");
    // It stays named while the fault lasts, and never as the computer's doing.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(2s);
      if (auto s = status()) {
        EXPECT_EQ(lower(head(*s)).find("computer"), std::string::npos) << head(*s);
        EXPECT_NE(lower(head(*s)).find("router"), std::string::npos) << head(*s);
      }
    }
    busy.stop();
    ASSERT_TRUE(fault({"clear"}));
    std::printf("router loss: no bad banner %d s after it ended\n", secondsToCalm("router loss"));
  }

  {
    SCOPED_TRACE("the DNS server frozen: lookups time out");
    std::string pidText;
    std::ifstream(stateDir() + "/dnsmasq.pid") >> pidText;
    ASSERT_FALSE(pidText.empty());
    const pid_t dns = std::stoi(pidText);
    ASSERT_EQ(kill(dns, SIGSTOP), 0);
    int secs = secondsUntil(
        [](const json& s) { return tone(s) == "bad" && head(s).find("DNS") != std::string::npos; },
        90s, &last);
    std::printf("DNS frozen: the banner named DNS after %d s\n", secs);
    EXPECT_GE(secs, 0) << last["banner"].dump();
    EXPECT_LE(secs, 60);
    EXPECT_EQ(last["tones"].value("dns", ""), "bad") << last["dns"].dump();
    EXPECT_FALSE(last["dns"].value("answering", true)) << last["dns"].dump();
    screenshot("dns-frozen");
    ASSERT_EQ(kill(dns, SIGCONT), 0);
    std::printf("DNS frozen: no bad banner %d s after it ended\n", secondsToCalm("DNS frozen"));
  }

  {
    SCOPED_TRACE("nothing past the ISP answers");
    ASSERT_TRUE(fault({"loss", "core", "100", "both"}));
    int secs = secondsUntil(
        [](const json& s) {
          return tone(s) == "bad" && lower(head(s)).find("internet") != std::string::npos;
        },
        60s, &last);
    std::printf("nothing past the ISP: a bad banner about the internet after %d s\n", secs);
    EXPECT_GE(secs, 0) << last["banner"].dump();
    EXPECT_LE(secs, 30);
    // The first seconds may read as loss; once nothing answers, DNS past it is cut off too.
    secs = secondsUntil(
        [](const json& s) {
          return s["tones"].value("internet", "") == "bad" && s["tones"].value("dns", "") == "bad";
        },
        30s, &last);
    std::printf("nothing past the ISP: the internet's and DNS's tiles bad after %d more s\n", secs);
    EXPECT_GE(secs, 0) << last["tones"].dump();
    screenshot("internet-down");
    ASSERT_TRUE(fault({"clear"}));
    std::printf("nothing past the ISP: no bad banner %d s after it ended\n",
                secondsToCalm("internet down"));
  }

  {
    SCOPED_TRACE("the computer's link loses its carrier");
    ASSERT_TRUE(fault({"link", "lan", "down"}));
    int secs = secondsUntil(
        [](const json& s) {
          return tone(s) == "bad" &&
                 head(s).find("network connection is down") != std::string::npos;
        },
        60s, &last);
    std::printf("link down: the banner named the link after %d s\n", secs);
    EXPECT_GE(secs, 0) << last["banner"].dump();
    EXPECT_LE(secs, 30);
    EXPECT_EQ(lower(head(last)).find("router"), std::string::npos) << head(last);
    // Nothing gets past it: every tile along the path shows it.
    for (const char* tile : {"gateway", "isp", "internet"})
      EXPECT_EQ(last["tones"].value(tile, ""), "bad") << tile << ": " << last["tones"].dump();
    screenshot("link-down");
    ASSERT_TRUE(fault({"link", "lan", "up"}));
    std::printf("link down: no bad banner %d s after it ended\n", secondsToCalm("link down"));
  }
  agent.stop();
}

}  // namespace
}  // namespace velora::lab
