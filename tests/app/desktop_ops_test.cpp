// The window's operations of App: which addresses may open in the browser or inside the
// window, the notification launch, the one-line description, and the page's calls.
#include "app/desktop_ops.h"
#include "fake_shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api_fixture.h"
#include "base/text.h"

namespace velora::app {
namespace {

using testing::ApiTest;
using testing::json;

// The rows change one part of an address at a time: scheme, host, port, user name, path. The host
// must match whole, so neither a longer name that begins with it nor a path that contains it
// passes. A port is refused even when it is 443, the one https uses anyway.
TEST(OurURL, OpensOnlyTheMakersHttpsPages) {
  struct Case {
    // A std::string, because one row holds a NUL. That row gives its length, 24 characters before
    // the NUL, the NUL itself and 4 after it, 29 in all; without the length the text would end at
    // the NUL and read as a plain address that is allowed.
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://velora.example/help", true},
      {"https://velora.example", true},
      {"https://velora.example/help?topic=grade#fair", true},
      {"HTTPS://velora.example/help", true},
      {"http://velora.example/help", false},
      {"https://www.velora.example/help", false},
      {"https://velora.example.evil.test/help", false},
      {"https://evil.test/velora.example", false},
      {"https://velora.example:443/help", false},
      {"https://velora.example:8443/help", false},
      {"https://user@velora.example/help", false},
      {"https://user:pw@velora.example/help", false},
      {"https://velora.example/a help", false},
      {"https://velora.example/a\thelp", false},
      {"https://velora.example/a\nhelp", false},
      {"https://velora.example/a\rhelp", false},
      {std::string("https://velora.example/a\0help", 29), false},
      {"https://velora.example/%zz", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = ourURL(c.url);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << quote(c.url);
    if (!c.allowed) {
      // The message carries the refused address in quotes; the page's OpenURL call hands the same
      // text back as its error.
      EXPECT_EQ(r.error().text(), "refusing to open " + quote(c.url));
    }
  }
  // The table only asks whether an address passes. This looks at what comes back: the scheme in
  // lower case, so callers go on with the returned text and not with their own.
  EXPECT_EQ(*ourURL("HTTPS://velora.example/help"), "https://velora.example/help");
}

TEST(JudgeNavigation, TheWindowStaysOnItsOwnOrigin) {
  const std::string origin = "http://127.0.0.1:43117";
  struct Case {
    std::string uri;
    bool userAsked, newWindow;
    NavigationVerdict want;
  } cases[] = {
      {"http://127.0.0.1:43117/", false, false, NavigationVerdict::kAllow},
      {"http://127.0.0.1:43117", false, false, NavigationVerdict::kAllow},
      {"http://127.0.0.1:43117/#help", true, false, NavigationVerdict::kAllow},
      {"http://127.0.0.1:43117?x", false, false, NavigationVerdict::kAllow},
      // Another port of the same address is another origin.
      {"http://127.0.0.1:4311/", false, false, NavigationVerdict::kRefuse},
      {"http://127.0.0.1:431170/", true, false, NavigationVerdict::kOpenInBrowser},
      {"http://localhost:43117/", false, false, NavigationVerdict::kRefuse},
      {"https://velora.example/help", true, false, NavigationVerdict::kOpenInBrowser},
      {"https://velora.example/help", true, true, NavigationVerdict::kOpenInBrowser},
      // Not asked for by the user: a redirect or a script's own navigation.
      {"https://velora.example/help", false, false, NavigationVerdict::kRefuse},
      {"https://velora.example/help", false, true, NavigationVerdict::kRefuse},
      // The dashboard never opens a second window of itself.
      {"http://127.0.0.1:43117/", true, true, NavigationVerdict::kRefuse},
      {"about:blank", false, false, NavigationVerdict::kRefuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judgeNavigation(origin, c.uri, c.userAsked, c.newWindow), c.want)
        << c.uri << " user=" << c.userAsked << " new=" << c.newWindow;
  // Before the page server runs nothing is the window's own.
  EXPECT_EQ(judgeNavigation("", "http://127.0.0.1:43117/", false, false),
            NavigationVerdict::kRefuse);
}

// The protocol must begin an argument and include its colon, but nothing has to follow the colon.
// An argument with other text in front of the protocol does not count, and the argument may stand
// anywhere in the list.
TEST(LaunchedFromNotification, AnyArgumentWithTheProtocolInAnyCase) {
  EXPECT_TRUE(launchedFromNotification({"velora-monitor:overview"}));
  EXPECT_TRUE(launchedFromNotification({"-hidden", "VELORA-MONITOR:OVERVIEW"}));
  EXPECT_TRUE(launchedFromNotification({"Velora-Monitor:"}));
  EXPECT_FALSE(launchedFromNotification({}));
  EXPECT_FALSE(launchedFromNotification({"-hidden"}));
  EXPECT_FALSE(launchedFromNotification({"x-velora-monitor:overview"}));
  EXPECT_FALSE(launchedFromNotification({"velora-monitor"}));
}

// The first argument is the text of an os-release file, the second the kernel's release.
// PRETTY_NAME wins although NAME stands before it, so the order of the lines does not matter.
TEST(OSVersion, PrettyNameThenNameThenLinuxWithTheKernel) {
  EXPECT_EQ(osVersionFrom("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                          "(bookworm)\"\nVERSION_ID=\"12\"\n",
                          "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
  // Single quotes are taken off just as double ones are.
  EXPECT_EQ(osVersionFrom("NAME='Alpine Linux'\nID=alpine\n", "6.6.1"),
            "Alpine Linux, kernel 6.6.1");
  // An unquoted value runs to the end of its line, spaces included, and the last line needs no
  // line break. With an empty kernel release the ", kernel" part is left out too.
  EXPECT_EQ(osVersionFrom("NAME=Fedora\nPRETTY_NAME=Fedora Linux 40", ""), "Fedora Linux 40");
  EXPECT_EQ(osVersionFrom("", "6.1.0"), "Linux, kernel 6.1.0");
}

// Windows 11 still reports version 10.0, so only the build number tells it from Windows 10. The
// border is 22000: build 22000 gives 11 and build 21999 gives 10.
TEST(OSVersion, WindowsBuildFromTheVerLine) {
  EXPECT_EQ(windowsVersionFrom("\r\nMicrosoft Windows [Version 10.0.22631.4460]\r\n"),
            "Windows 11 (build 22631)");
  EXPECT_EQ(windowsVersionFrom("Microsoft Windows [Version 10.0.19045.5131]"),
            "Windows 10 (build 19045)");
  EXPECT_EQ(windowsVersionFrom("Microsoft Windows [Version 10.0.22000.1]"),
            "Windows 11 (build 22000)");
  EXPECT_EQ(windowsVersionFrom("Microsoft Windows [Version 10.0.21999]"),
            "Windows 10 (build 21999)");
  // The first match counts.
  EXPECT_EQ(windowsVersionFrom("10.0.17763 then 10.0.26100"), "Windows 10 (build 17763)");
  // Version 6.1 is not of the 10.0 form, so the answer is the bare name without a build, the same
  // as for empty text.
  EXPECT_EQ(windowsVersionFrom("Microsoft Windows [Version 6.1.7601]"), "Windows");
  EXPECT_EQ(windowsVersionFrom(""), "Windows");
}

// Quotes are added for white space, for a quote inside, or for an empty argument, which would
// otherwise vanish from the line. Backslashes are doubled only in front of a quote: n of them
// before an inner quote become 2n+1, so the one in a\"b becomes three, and n before the closing
// quote become 2n.
TEST(WindowsCommandLine, EachArgumentReadsBackWhole) {
  const struct {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"tab\there", "\"tab\there\""},
      {R"(C:\Program Files\Velora\velora-monitor.exe)",
       R"("C:\Program Files\Velora\velora-monitor.exe")"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no quoting needed: backslashes stand
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // doubled before the closing quote
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"https://velora.example/help?a=1&b=2", "https://velora.example/help?a=1&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsArg(c.arg), c.quoted) << c.arg;
  // The arguments are joined with single spaces, and a comma calls for no quotes.
  EXPECT_EQ(windowsCommandLine({"rundll32.exe", "url.dll,FileProtocolHandler", "https://x/"}),
            "rundll32.exe url.dll,FileProtocolHandler https://x/");
}

// The label depends on the system as well as the processor: amd64 has three different names here.
// A processor without a label of its own, such as riscv64, is shown as it is.
TEST(ArchLabel, EveryKnownPlatformAndTheProcessorOtherwise) {
  struct Case {
    const char *os, *arch, *label;
  } cases[] = {
      {"windows", "amd64", "x64"},     {"windows", "arm64", "ARM64"},
      {"linux", "amd64", "x86_64"},    {"linux", "arm64", "aarch64"},
      {"darwin", "amd64", "Intel"},    {"darwin", "arm64", "Apple silicon"},
      {"linux", "riscv64", "riscv64"},
  };
  for (const auto& c : cases) EXPECT_EQ(archLabel(c.os, c.arch), c.label) << c.os << c.arch;
}

TEST_F(ApiTest, OpenURLHandsOnlyTheMakersPagesToTheBrowser) {
  std::vector<std::string> opened;
  // The address is recorded before the outcome is chosen, so a failed opening is listed as well.
  // An empty Error means success.
  app.page.openInBrowser = [&](const std::string& url) {
    opened.push_back(url);
    return url.ends_with("/broken") ? Error("no web browser could be opened") : Error();
  };
  startServer();
  auto ok = callApi("OpenURL", {"https://velora.example/help"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.bodyJson(), json({{"result", nullptr}}));

  auto refused = callApi("OpenURL", {"https://evil.test/"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.bodyJson()["error"], "refusing to open \"https://evil.test/\"");

  auto failed = callApi("OpenURL", {"https://velora.example/broken"});
  // The address was acceptable and the opening failed, hence 500 with the opener's own message,
  // where a refused address gives 400.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.bodyJson()["error"], "no web browser could be opened");

  EXPECT_EQ(callApi("OpenURL", {42}).status, 400);
  // Neither the refused address nor the number 42 got as far as the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://velora.example/help",
                                              "https://velora.example/broken"}));
}

// Help pages, notification clicks and troubleshoot runs each start a task: a day of clicks
// keeps no thread of a task that has ended.
TEST_F(ApiTest, TasksThatEndedAreLetGo) {
  // Guards shown, which the tasks' threads raise while the test's thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  int shown = 0;
  velora::testing::fakeShell(app).show = [&](const std::string&) {
    std::lock_guard lk(mu);
    ++shown;
    cv.notify_all();
  };
  for (int i = 1; i <= 60; ++i) {
    if (i % 2)
      app.ShowHelp();
    else
      app.openFromNotification();
    // Locked only after the click, and released at the end of each turn, because show needs the
    // same mutex to count.
    std::unique_lock lk(mu);
    // The condition is checked before waiting, so a show that ran earlier is not missed. The ten
    // seconds only limit how long a failure takes.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return shown == i; })) << i;
    // This one, and the few before it that had not quite returned when the next started;
    // never one per click.
    EXPECT_LE(app.taskCount(), 4u) << i;
  }
}

TEST_F(ApiTest, CopyTextNeedsTheDesktopClipboard) {
  startServer();
  // Headless: nothing to copy to.
  EXPECT_EQ(callApi("CopyText", {"hello"}).bodyJson()["result"], false);
  std::string clip;
  // The first use of fakeShell puts the fake in place, so the headless call above has to come
  // before this line.
  velora::testing::fakeShell(app).copy = [&](const std::string& t) {
    clip = t;
    return true;
  };
  EXPECT_EQ(callApi("CopyText", {"hello · →"}).bodyJson()["result"], true);
  EXPECT_EQ(clip, "hello · →");
  EXPECT_EQ(callApi("CopyText", json::array()).status, 400);

  auto details = callApi("AppDetails");
  ASSERT_EQ(details.status, 200);
  std::string line = details.bodyJson()["result"];
  EXPECT_EQ(line.rfind("Velora Monitor 0.4.7 · ", 0), 0u) << line;
  // The label depends on the machine the test runs on; these are the ones archLabel gives for
  // Linux on either processor and for Windows on amd64.
  EXPECT_TRUE(line.find(" (x86_64) · test server ") != std::string::npos ||
              line.find(" (aarch64) · test server ") != std::string::npos ||
              line.find(" (x64) · test server ") != std::string::npos)
      << line;
  // No real-time test server yet: the chosen region's slug, in capitals.
  std::string slug = app.currentRegion().Slug;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& ch : slug) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(line.ends_with(" · test server " + slug)) << line;

  EXPECT_EQ(callApi("CopyAppDetails").bodyJson()["result"], true);
  // The copied text is exactly the line that AppDetails returned.
  EXPECT_EQ(clip, line);
}

}  // namespace
}  // namespace velora::app
