// velora-probe's command line: help, unknown commands and flags, wrong arguments. None of
// these paths probes anything; the program still runs in a network namespace of its own
// with nothing but loopback (unshare -n), so that a path that did probe could not leave
// the sandbox. That needs root, and the tests skip without it. The commands that measure
// run in the lab (tests/lab/probe_lab_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

// POSIX leaves it to the program to declare this; it is passed on so that the child gets the
// test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A status of -1 means the child was never started, since a finished one gives 0 or more.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing output file looks the same
// as no output.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs the tool to its end and returns its exit status and both output streams. Each call has a
// fresh directory for the output, removed before returning, so runs cannot see each other's files.
Ran probeTool(const std::vector<std::string>& args) {
  // This must be a writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/velora-probetool-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Each program in this chain runs the next: unshare gives the empty network namespace, and
  // timeout ends a tool that hangs after 20 seconds, which shows up as status 124.
  std::vector<std::string> argv = {"unshare", "-n", "timeout", "20", VELORA_PROBE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, so argv must not change or go out of scope
  // before the spawn. The null added after the loop marks the end of the list.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to files rather than pipes: the parent reads nothing until the child has ended,
  // and a full pipe would leave both waiting for each other.
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  Ran r;
  if (posix_spawnp(&pid, "unshare", &fa, nullptr, cargv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is mapped the way shells do it, so signal 9 gives 137 and cannot be
    // mistaken for the tool's own 0 or 2.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read only after waitpid, when the child has finished writing.
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  fs::remove_all(dir);
  return r;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without root no child is started at
    // all.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace (unshare -n)";
  }
};

// Kept by hand: both help tests walk this list, so a command missing from it goes unchecked, and
// one the tool does not know fails them.
const std::vector<std::string> kCommands = {"config",  "http",         "path", "ping",
                                            "regions", "speedtest",    "sys",  "tcp",
                                            "trace",   "troubleshoot", "udp",  "wifi"};

TEST_F(CommandLine, HelpGoesToStandardOutputWithALinePerCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = probeTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each command on a line of its own, with what it measures and prints.
    for (const auto& c : kCommands) {
      // The line break and two spaces tie the match to the start of an indented line, so a
      // command's name inside another's description does not count.
      auto at = r.out.find("\n  " + c);
      ASSERT_NE(at, std::string::npos) << c << "\n" << r.out;
      // The match begins at the line break, so 3 skips that and the indent, and the search for the
      // line's end starts one further on to avoid finding the same break again. The text kept runs
      // from the command's name to the end of its line.
      auto line = r.out.substr(at + 3, r.out.find('\n', at + 1) - at - 3);
      // For "tcp" the line must be longer than 33 characters, which a bare name could not reach.
      EXPECT_GT(line.size(), c.size() + 30) << "a word on what it does: " << line;
    }
    EXPECT_NE(r.out.find("exit status: 0"), std::string::npos) << r.out;
  }
}

TEST_F(CommandLine, EachCommandHasItsOwnHelp) {
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c);
    auto a = probeTool({"help", c});
    auto b = probeTool({c, "--help"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    // Both spellings must print the same text, so the checks below need only one of them.
    EXPECT_EQ(a.out, b.out);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.out.rfind("usage: velora-probe " + c, 0), 0u) << a.out;
    EXPECT_NE(a.out.find("Prints"), std::string::npos) << "what it prints: " << a.out;
  }
}

// Wrong command lines: status 2, {"error": …} on standard output, the same reason and the
// usage on standard error.
TEST_F(CommandLine, UsageErrorsSayWhyAndExitTwo) {
  // Each reason is compared whole with the JSON error, so rewording a message in the tool means
  // changing its row here. Suggestions appear only for near misses: "trcae" gets one, "monitor"
  // and "--cpu" do not.
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{}, "a command is needed"},
      {{"trcae", "8.8.8.8"}, "unknown command \"trcae\" — did you mean \"trace\"?"},
      {{"pnig", "localhost"}, "unknown command \"pnig\" — did you mean \"ping\"?"},
      {{"monitor"}, "unknown command \"monitor\""},
      {{"help", "trcae"}, "unknown command \"trcae\" — did you mean \"trace\"?"},
      {{"--verbsoe", "path"}, "unknown flag \"--verbsoe\" — did you mean \"--verbose\"?"},
      {{"ping"}, "HOST is missing"},
      {{"ping", "localhost", "--tll", "3"}, "unknown flag \"--tll\" — did you mean \"--ttl\"?"},
      {{"ping", "localhost", "--ttl", "0"}, "--ttl takes a whole number from 1 to 255, not \"0\""},
      {{"ping", "localhost", "--count=x"},
       "--count takes a whole number from 1 to 1000000, not \"x\""},
      {{"ping", "localhost", "--count"}, "--count needs a value (N)"},
      {{"ping", "localhost", "127.0.0.2"}, "unexpected argument \"127.0.0.2\""},
      {{"trace", "localhost", "--proto", "sctp"}, "--proto takes icmp, udp or tcp, not \"sctp\""},
      {{"trace", "localhost", "--port", "80"}, "--port needs --proto udp or tcp"},
      {{"trace", "localhost", "--max-hop", "3"},
       "unknown flag \"--max-hop\" — did you mean \"--max-hops\"?"},
      {{"tcp", "localhost"}, "PORT is missing"},
      {{"tcp", "localhost", "http"}, "PORT is a number from 1 to 65535, not \"http\""},
      {{"tcp", "localhost", "443", "--timeout-ms", "-5"},
       "--timeout-ms takes a whole number from 1 to 1000000, not \"-5\""},
      {{"http"}, "URL is missing"},
      {{"http", "http://localhost/", "--quick", "--detailed"},
       "--quick and --detailed exclude each other"},
      {{"http", "http://localhost/", "--quick=yes"}, "--quick takes no value"},
      {{"udp", "localhost"}, "HOST:PORT is a host and a port, such as agent-eu.example:8447"},
      {{"udp", "localhost:8447", "--count", "0"},
       "--count takes a whole number from 1 to 1000, not \"0\""},
      {{"path", "extra"}, "unexpected argument \"extra\""},
      {{"sys", "--cpu"}, "unknown flag \"--cpu\""},
      {{"speedtest", "--region"}, "--region needs a value (SLUG)"},
      {{"troubleshoot"}, "TARGET is missing"},
      {{"troubleshoot", "localhost", "--rounds", "0"},
       "--rounds takes a whole number from 1 to 100, not \"0\""},
      {{"troubleshoot", "localhost", "--no-region"},
       "unknown flag \"--no-region\" — did you mean \"--no-regions\"?"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = probeTool(c.args);
    EXPECT_EQ(r.status, 2);
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so the
    // next check fails and shows the raw output instead of a parser exception.
    auto j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j.value("error", ""), c.why);
    // Standard error also carries the usage text, so the reason is searched for there rather than
    // compared whole.
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
}

TEST_F(CommandLine, AnUnknownRegionNamesTheRegions) {
  auto r = probeTool({"speedtest", "--region", "nowhere"});
  // A well-formed flag with an unknown value ends with the same status 2 as a malformed command
  // line.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown region \"nowhere\""), std::string::npos) << r.err;
}

// Commands that read only the build: a result on standard output and nothing else.
TEST_F(CommandLine, ConfigAndVersionSucceed) {
  auto c = probeTool({"config"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  auto j = json::parse(c.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << c.out;
  EXPECT_TRUE(j.contains("regions"));
  EXPECT_FALSE(j.contains("error"));

  auto v = probeTool({"--version"});
  EXPECT_EQ(v.status, 0);
  // Only the leading 0 of the version is fixed, so later numbers may change freely, but a move to
  // 1 needs an edit here.
  EXPECT_EQ(v.out.rfind("velora-probe 0.", 0), 0u) << v.out;
}

}  // namespace
