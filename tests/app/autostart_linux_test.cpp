// Start at log-in: the entry's Exec quoting, reading an entry back, and the switch writing
// and removing the entry in a temporary XDG_CONFIG_HOME.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_fixture.h"
#include "app/autostart.h"
#include "base/text.h"

namespace velora::app::testing {
namespace {

// How a desktop session reads an Exec value back into arguments: the string escapes of
// the entry format first, then the quoting, then %% for a literal percent sign.
std::vector<std::string> execArgs(const std::string& value) {
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      s += value[i];
      continue;
    }
    char c = value[++i];
    s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> args;
  std::string cur;
  // inArg is kept apart from cur so that a quoted empty string still counts as an argument,
  // although cur is empty.
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash escapes only these four characters; before anything else it
      // falls through and is kept literally.
      if (c == '\\' && i + 1 < s.size() &&
          std::string("\"`$\\").find(s[i + 1]) != std::string::npos)
        cur += s[++i];
      else if (c == '"')
        quoted = false;
      else
        cur += c;
    } else if (c == ' ') {
      // Pushing only when an argument was begun keeps leading and repeated spaces from making
      // empty arguments.
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      inArg = true;
      if (c == '"')
        quoted = true;
      else
        cur += c;
    }
  }
  // The last argument has no space after it to push it.
  if (inArg) args.push_back(cur);
  for (auto& a : args) {
    // Percent signs come last, per argument: 100%% becomes 100%. Skipping the second sign keeps it
    // from pairing with a third, so %%%% gives %%. A lone % stays.
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// Takes the first line that starts with Exec=, whatever group it is in, which is enough for
// entries the tests expect to hold one. Without such a line the result is empty, and execArgs
// turns that into no arguments at all.
std::string execValue(const std::string& entry) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return "";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with expected text fails rather than the helper.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates the missing parent folders and replaces a file already there. The stream is a temporary,
// closed at the end of its statement, so the content can be read back as soon as this returns.
void writeFile(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Two layers of escaping meet here. Quoting puts a backslash before ", $, ` and \, and the string
// escapes then double each backslash: $HOME becomes \$HOME and then \\$HOME, and one backslash in
// a path ends as four. Tab and newline need only the second layer, and % is doubled so that %u is
// not taken for a field code.
TEST(AutostartExec, QuotesThePathAsTheEntryFormatAsks) {
  struct Case {
    const char* path;
    const char* exec;  // the argument as it stands in the file
  } cases[] = {
      {"/usr/bin/velora-monitor", R"("/usr/bin/velora-monitor")"},
      {"/opt/My Apps/velora-monitor", R"("/opt/My Apps/velora-monitor")"},
      {"/opt/a\"b/velora", R"("/opt/a\\"b/velora")"},
      {"/opt/it's/velora", R"("/opt/it's/velora")"},
      {"/opt/100%/velora", R"("/opt/100%%/velora")"},
      {"/opt/%u %f/velora", R"("/opt/%%u %%f/velora")"},
      {"/opt/back\\slash/velora", R"("/opt/back\\\\slash/velora")"},
      {"/opt/$HOME/velora", R"("/opt/\\$HOME/velora")"},
      {"/opt/`id`/velora", R"("/opt/\\`id\\`/velora")"},
      {"/opt/tab\there/velora", R"("/opt/tab\there/velora")"},
      {"/opt/line\nbreak/velora", R"("/opt/line\nbreak/velora")"},
      {"/opt/naïve — ünï/velora", R"("/opt/naïve — ünï/velora")"},
      {"/a \"$`\\%'b", R"("/a \\"\\$\\`\\\\%%'b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Checked in both directions: the exact text first, then a round trip through execArgs, which
    // shows that the text also means the original path.
    auto got = desktopExecArg(c.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.exec);
    auto entry = autostartEntry(c.path);
    ASSERT_TRUE(entry);
    // Read back the way the session does: the program's path, then -hidden on its own.
    EXPECT_EQ(execArgs(execValue(*entry)), (std::vector<std::string>{c.path, "-hidden"}));
  }
}

// The refused bytes are the control characters 0x01 and 0x7f and invalid UTF-8: a byte that cannot
// occur, a lead byte without its continuation, an encoded surrogate and an overlong slash. Tab and
// newline are control characters too, but they have escapes and pass in the test above.
TEST(AutostartExec, RefusesPathsAnEntryCannotCarry) {
  for (const char* p : {"/opt/\x01/velora", "/opt/\x7f/velora", "/opt/\xff/velora",
                        "/opt/\xc3/velora", "/opt/\xed\xa0\x80/velora", "/opt/\xc0\xaf/velora"}) {
    SCOPED_TRACE(quote(p));
    EXPECT_FALSE(desktopExecArg(p));
    EXPECT_FALSE(autostartEntry(p));
  }
  // The explicit length of 8 carries the NUL into the call; as a plain C string the path would end
  // after "/opt/".
  EXPECT_FALSE(desktopExecArg(std::string_view("/opt/\0/v", 8)));
}

// Unlike the desktop entry, the value keeps its backslashes single; the quotes are there for the
// space in the folder name.
TEST(AutostartExec, TheRunKeyValueQuotesThePathAndAddsTheFlag) {
  EXPECT_EQ(runKeyValue(R"(C:\Program Files\Velora\velora-monitor.exe)"),
            R"("C:\Program Files\Velora\velora-monitor.exe" -hidden)");
}

// Only the text is judged here: /x/v need not exist for an entry to read as on. GetAutostart,
// tested further down, also wants a program that can be started.
TEST(AutostartEntry, ReadsAsOnOnlyWhenItStartsSomethingAtLogIn) {
  const std::string ours = *autostartEntry("/usr/bin/velora-monitor");
  struct Case {
    const char* name;
    // A std::string, because the binary case contains NULs and is built with its length of 10. Its
    // literal is split after \x7f since the E that follows would be read as another hex digit.
    std::string text;
    bool on;
  } cases[] = {
      {"ours", ours, true},
      {"another program's Exec", "# by hand\n[Desktop Entry]\nType=Application\nExec=/x/v -q\n",
       true},
      {"line ends CRLF", "[Desktop Entry]\r\nExec=/x/v\r\n", true},
      {"hidden in another group only",
       "[Desktop Entry]\nExec=/x/v\n[Desktop Action a]\nHidden=true\n", true},
      {"empty", "", false},
      {"no Exec", "[Desktop Entry]\nName=Velora Monitor\n", false},
      {"empty Exec", "[Desktop Entry]\nExec= \n", false},
      {"Hidden=true", ours + "Hidden=true\n", false},
      {"switched off in GNOME", "[Desktop Entry]\nExec=/x/v\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"another group first", "[Other]\nA=b\n[Desktop Entry]\nExec=/x/v\n", false},
      {"the group twice", "[Desktop Entry]\nExec=/x/v\n[Desktop Entry]\nExec=/x/w\n", false},
      {"not a key file", "[Desktop Entry]\nExec=/x/v\nthis line has no equals sign\n", false},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autostartEntryEnabled(c.text), c.on);
  }
}

// The name is the first argument after decoding. The two \s cases fix the order: the escape
// becomes a space before the splitting, so inside quotes it belongs to the path (/opt/v x) and
// without quotes it ends it (/opt/v). An entry that is hidden, has no Exec or cannot be parsed
// names no program.
TEST(AutostartEntry, NamesTheProgramItStarts) {
  struct Case {
    std::string text, program;
  } cases[] = {
      {*autostartEntry("/usr/bin/velora-monitor"), "/usr/bin/velora-monitor"},
      {*autostartEntry("/a b/$x \"q\" 100%/v\\w"), "/a b/$x \"q\" 100%/v\\w"},
      {"[Desktop Entry]\nExec=velora-monitor -hidden\n", "velora-monitor"},
      {"[Desktop Entry]\nExec=  \"/opt/v\\sx\"  -q\n", "/opt/v x"},
      {"[Desktop Entry]\nExec=/opt/v\\sx\n", "/opt/v"},
      {"[Desktop Entry]\nExec=/x/v\nHidden=true\n", ""},
      {"[Desktop Entry]\nName=x\n", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(autostartEntryProgram(c.text), c.program);
  }
}

// The switch against a temporary XDG_CONFIG_HOME and data folder.
class AutostartTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Neither folder is created here, so the first write has to make them itself. The space in the
    // name checks that the path is used whole.
    config = dir.path() + "/config dir";
    data = dir.path() + "/data";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("VL_DATA_DIR", data.c_str(), 1);
    entry = config + "/autostart/velora-monitor.desktop";
  }
  // The variables belong to the whole process and would otherwise lead later tests into this
  // test's folder.
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("VL_DATA_DIR");
    ApiTest::TearDown();
  }
  std::string config, data, entry;
};

TEST_F(AutostartTest, TheEntryLivesInTheConfigFolderOrUnderHome) {
  EXPECT_EQ(autostartPath(), entry);
  const std::string home = dir.path() + "/home";
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  // The empty string stands for the variable being unset. A relative value has to be ignored in
  // the same way, so both cases fall back to HOME.
  for (const char* unset : {"", "relative/config"}) {
    SCOPED_TRACE(unset);
    if (*unset)
      setenv("XDG_CONFIG_HOME", unset, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostartPath(), home + "/.config/autostart/velora-monitor.desktop");
  }
  // TearDown does not touch HOME, so it is put back here; the checks above are EXPECTs, which let
  // the test run on to this line.
  setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(AutostartTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  EXPECT_FALSE(app.GetAutostart());
  // An Error is true when something failed, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(app.SetAutostart(true));
  ASSERT_TRUE(std::filesystem::exists(entry));
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  // The program here is the test's own executable, which exists and can be run, as GetAutostart
  // requires below.
  EXPECT_EQ(readFile(entry), *autostartEntry(*exe));
  EXPECT_EQ(execArgs(execValue(readFile(entry))), (std::vector<std::string>{*exe, "-hidden"}));
  struct stat sb {};
  ASSERT_EQ(::stat(entry.c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_TRUE(app.GetAutostart());
  // Switching on again leaves one entry as it was.
  ASSERT_FALSE(app.SetAutostart(true));
  EXPECT_EQ(readFile(entry), *autostartEntry(*exe));

  ASSERT_FALSE(app.SetAutostart(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(app.GetAutostart());
  // Nothing to remove is an error the page shows; the switch then reads back off.
  Error again = app.SetAutostart(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), "remove " + entry + ": No such file or directory");
}

TEST_F(AutostartTest, AForeignOrBrokenEntryIsReadSensiblyAndReplacedOnSwitchingOn) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  // Someone else's entry under our name still starts the program at log-in.
  writeFile(entry, "[Desktop Entry]\nType=Application\nExec=" + *exe + "\n");
  EXPECT_TRUE(app.GetAutostart());
  ASSERT_FALSE(app.SetAutostart(true));
  EXPECT_EQ(readFile(entry), *autostartEntry(*exe));

  // One entry that is no key file, and one that parses but is switched off by Hidden.
  for (const std::string& broken :
       {std::string("garbage\x01\x02"), std::string("[Desktop Entry]\nHidden=true\nExec=x\n")}) {
    writeFile(entry, broken);
    EXPECT_FALSE(app.GetAutostart());
    ASSERT_FALSE(app.SetAutostart(true));
    // On again after a broken entry shows that the old content was replaced, not added to: a
    // leftover Hidden=true would still read as off.
    EXPECT_TRUE(app.GetAutostart());
    // Off removes whatever is there, so the session starts nothing of ours.
    writeFile(entry, broken);
    ASSERT_FALSE(app.SetAutostart(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
  }

  // A folder in the entry's place reads as off and cannot be overwritten.
  std::filesystem::create_directories(entry);
  // The loop's last step removed the file, which left the path free for a folder.
  EXPECT_FALSE(app.GetAutostart());
  Error err = app.SetAutostart(true);
  ASSERT_TRUE(err);
  // Finding the prefix at position 0 checks how the message starts and leaves the system's reason
  // open.
  EXPECT_EQ(err.text().rfind("write " + entry + ": ", 0), 0u) << err.text();
}

// A per-user install: ~/.local/lib/velora-monitor/VERSION/velora-monitor, with
// ~/.local/bin/velora-monitor linked to the version in use. An update removes the
// previous version's folder once the new one has started.
TEST_F(AutostartTest, APerUserInstallStartsThroughItsLinkAndAProgramGoneReadsOff) {
  namespace fs = std::filesystem;
  const fs::path home = dir.path() + "/home";
  const fs::path lib = home / ".local/lib/velora-monitor";
  const fs::path link = home / ".local/bin/velora-monitor";
  // Installs a version as an update would: the program in its own folder, made executable, then
  // the link pointed at it. The old link has to go first, because create_symlink throws when the
  // name is taken.
  auto install = [&](const std::string& version) {
    fs::path exe = lib / version / "velora-monitor";
    writeFile(exe.string(), "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(exe, link);
    return exe.string();
  };
  const std::string v7 = install("0.4.7");
  // Tells the app that it runs as 0.4.7 from this home, in place of the test's own executable, so
  // that the switch can find the link.
  app.updateSources.layout = update::Layout{.home = home.string(), .exe = v7};

  ASSERT_FALSE(app.SetAutostart(true));
  EXPECT_EQ(execArgs(execValue(readFile(entry))),
            (std::vector<std::string>{link.string(), "-hidden"}));
  EXPECT_TRUE(app.GetAutostart());

  // The update to 0.4.8 repoints the link and removes 0.4.7: the entry still starts it.
  install("0.4.8");
  // The link already leads to 0.4.8, so the entry written under 0.4.7 survives only because it
  // names the link and not the version's folder.
  fs::remove_all(lib / "0.4.7");
  EXPECT_TRUE(app.GetAutostart());

  // An entry that names the removed version's own program starts nothing, and says so.
  writeFile(entry, *autostartEntry(v7));
  EXPECT_FALSE(app.GetAutostart());
  // So does one through a link to nothing, or to a file that is not a program.
  writeFile(entry, *autostartEntry(link.string()));
  // Leaves the link in place but pointing at nothing.
  fs::remove_all(lib / "0.4.8");
  EXPECT_FALSE(app.GetAutostart());
  // The link's target exists again, but writeFile gives it no execute permission, so existence
  // alone does not count as a program.
  writeFile((lib / "0.4.8/velora-monitor").string(), "not a program");
  EXPECT_FALSE(app.GetAutostart());
}

TEST_F(AutostartTest, TheAnswerToTheLogInQuestionIsRemembered) {
  const std::string marker = data + "/autostart-asked";
  EXPECT_FALSE(app.AutostartAsk());
  // No is an answer too: it writes the marker and leaves the entry unwritten.
  ASSERT_FALSE(app.AutostartAnswer(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(readFile(marker),
            "Asked once whether to start at login; the user's choice rules from here.\n");
  EXPECT_EQ(readFile(marker).size(), 73u);
  struct stat sb {};
  ASSERT_EQ(::stat(marker.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Removed so that the marker found below can only come from the second answer.
  std::filesystem::remove(marker);
  ASSERT_FALSE(app.AutostartAnswer(true));
  EXPECT_TRUE(app.GetAutostart());
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(app.AutostartAsk());

  // Yes fails with the switch; then no marker is written.
  ASSERT_FALSE(app.SetAutostart(false));
  // The entry was switched off and the marker removed first, so the path is free for the folder
  // that makes the switch fail, and a marker found afterwards would be a new one.
  std::filesystem::remove(marker);
  std::filesystem::create_directories(entry);
  EXPECT_TRUE(app.AutostartAnswer(true));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The rows share one app and run in order: each GetAutostart depends on the SetAutostart before
// it, and the second switching off gets 500 because the first removed the entry. Wrong arguments
// get 400 with the method and the argument named.
TEST_F(AutostartTest, ThePageReachesTheSwitchAndTheProgramsDetails) {
  startServer();
  struct Case {
    const char* method;
    json args;
    int status;
    json body;
  } cases[] = {
      {"AppVersion", json::array(), 200, {{"result", "0.4.7"}}},
      {"Edition", json::array(), 200, {{"result", "desktop"}}},
      {"AutostartAsk", json::array(), 200, {{"result", false}}},
      {"GetAutostart", json::array(), 200, {{"result", false}}},
      {"SetAutostart", json::array({true}), 200, {{"result", nullptr}}},
      {"GetAutostart", json::array(), 200, {{"result", true}}},
      {"SetAutostart", json::array({false}), 200, {{"result", nullptr}}},
      {"GetAutostart", json::array(), 200, {{"result", false}}},
      {"SetAutostart",
       json::array({false}),
       500,
       {{"error", "remove " + entry + ": No such file or directory"}}},
      {"SetAutostart",
       json::array({"yes"}),
       400,
       {{"error", "SetAutostart: argument 1 must be true or false"}}},
      {"SetAutostart", json::array(), 400, {{"error", "SetAutostart: expects 1 argument"}}},
      {"AutostartAnswer", json::array({false}), 200, {{"result", nullptr}}},
      {"AutostartAnswer",
       json::array({1}),
       400,
       {{"error", "AutostartAnswer: argument 1 must be true or false"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto r = callApi(c.method, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bodyJson(), c.body);
  }
  // Left by the AutostartAnswer row with false; the call with 1 was refused.
  EXPECT_TRUE(std::filesystem::exists(data + "/autostart-asked"));
}

}  // namespace
}  // namespace velora::app::testing
