// ExportReport: the window clamped, the document anonymised on request, saved where the
// save dialog says (as HTML beside the chosen name when no browser can print it), and the
// one-time download the page's server hands out when there is no dialog.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../base/portable.h"
#include "api_fixture.h"
#include "fake_shell.h"
#include "report/export.h"

namespace velora::app::testing {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string rather than an error, so a check that some
// text is absent would pass on it. Such a check needs a partner that requires some text to be
// there.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The environment is shared by the whole process, so what SetUp changes there has to be put back
// by TearDown, or later tests in the same binary would run without a usable PATH.
class ExportReportTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    const char* p = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may stop being valid when the
    // variable is set again below.
    oldPath_ = p ? p : "";
    const char* d = std::getenv("VL_DATA_DIR");
    // Unset and empty are kept apart here, so that TearDown can remove the variable again if it
    // was not there before.
    oldData_ = d ? std::optional<std::string>(d) : std::nullopt;
    fs::create_directory(dir.path() + "/nobrowser");
    // Kept apart from the data folder, so that a test can take an empty folder as proof that no
    // report was written.
    fs::create_directory(dir.path() + "/out");
    // No browser can be found, and the temporary copy goes to the test's folder.
    test::setEnv("PATH", dir.path() + "/nobrowser");
    test::setEnv("VL_DATA_DIR", dir.path());
    // Stands in for the save dialog. The suggested name is noted before the answer is looked at,
    // so a cancelled dialog is counted too.
    velora::testing::fakeShell(app).save =
        [this](const std::string& suggested) -> std::optional<fs::path> {
      suggestions.push_back(suggested);
      if (!answer) return std::nullopt;
      return fs::path(*answer);
    };
  }
  void TearDown() override {
    test::setEnv("PATH", oldPath_);
    if (oldData_)
      test::setEnv("VL_DATA_DIR", *oldData_);
    else
      test::unsetEnv("VL_DATA_DIR");
    ApiTest::TearDown();
  }

  // The path the dialog returns; left unset, the user has cancelled. A test sets it before it
  // exports.
  std::optional<std::string> answer;
  std::vector<std::string> suggestions;

 private:
  std::string oldPath_;
  std::optional<std::string> oldData_;
};

// The window is given in minutes: 20000 is almost 14 days and is cut to 7 days, which is 10080
// minutes.
TEST_F(ExportReportTest, SavesWhereTheDialogSaysAndSaysWhenItIsNotAPDF) {
  answer = dir.path() + "/out/week.pdf";
  auto r = app.ExportReport(20000, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json({{"saved", dir.path() + "/out/week.html"},
                      {"pdf", false},
                      {"fallback", report::kNoBrowser}}));
  // The dialog is offered a PDF name even though this export ends up as HTML.
  EXPECT_EQ(suggestions, std::vector<std::string>{"velora-report-2026-01-03-1400.pdf"});
  const std::string doc = slurp(dir.path() + "/out/week.html");
  EXPECT_NE(doc.find("Window: <b>last 7 days</b>"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() + "/out/week.pdf"));
  // The temporary copy the browser would have printed is gone.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("vl-report-")) << e.path();
}

// One minute is raised to the shortest window of five. The upper-case ending still counts as HTML
// and the name is kept as typed; as HTML was asked for, the answer carries no fallback reason.
TEST_F(ExportReportTest, HTMLChosenAndTheShortestWindow) {
  startServer();
  answer = dir.path() + "/out/r.HTML";
  auto r = callApi("ExportReport", json::array({1, false}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.bodyJson()["result"], json({{"saved", dir.path() + "/out/r.HTML"}, {"pdf", false}}));
  EXPECT_NE(slurp(dir.path() + "/out/r.HTML").find("Window: <b>last 5 minutes</b>"),
            std::string::npos);
}

// With no answer set the dialog counts as cancelled, which is a success with a null result and not
// an error.
TEST_F(ExportReportTest, CancelledDialogWritesNothing) {
  auto r = app.ExportReport(60, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(suggestions.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir.path() + "/out"));
}

TEST_F(ExportReportTest, HiddenPrivateAddresses) {
  const int64_t vpn = *app.st->TargetID("dns_google", "8.8.8.8");
  // The hops are written with the clock one minute back, so that they lie inside the 60-minute
  // window once the clock returns to now.
  clock.set(fromUnixMs(kNowMs - 60'000));
  ASSERT_FALSE(app.st->WriteTraceHop(vpn, 1, "192.168.1.1", 3ms, true));
  ASSERT_FALSE(app.st->WriteTraceHop(vpn, 2, "203.0.113.9", 9ms, true));
  clock.set(fromUnixMs(kNowMs));
  // One pass each way, into r0.html and r1.html. Comparing with hide checks both directions:
  // shown, the address is there and its label is not; hidden, the reverse.
  for (bool hide : {false, true}) {
    answer = dir.path() + "/out/r" + std::to_string(hide) + ".html";
    ASSERT_TRUE(app.ExportReport(60, hide));
    const std::string doc = slurp(*answer);
    EXPECT_EQ(doc.find("192.168.1.1") == std::string::npos, hide);
    EXPECT_EQ(doc.find("<td class=\"mono\">private address</td>") != std::string::npos, hide);
    // The public address stays in both passes, which also proves that the document was really
    // written and read.
    EXPECT_NE(doc.find("203.0.113.9"), std::string::npos);
  }
}

TEST_F(ExportReportTest, WithoutADialogItNeedsThePagesServer) {
  velora::testing::fakeShell(app).save = nullptr;
  auto r = app.ExportReport(60, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the dashboard's server is not running");
}

TEST_F(ApiTest, ADownloadIsHandedOverOnceToThePagesOwnOrigin) {
  startServer();
  auto url = server->offerDownload("velora-report-x.pdf", "application/pdf", "%PDF-1.4 body");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->starts_with("/download/"));
  EXPECT_EQ(url->size(), std::string("/download/").size() + 64);
  const std::string h = "Host: " + host() + "\r\n";

  // None of the refused requests from here on may use up the download, since the same address must
  // still answer 200 afterwards.
  EXPECT_EQ(request("GET", *url, "Host: evil.example\r\n").status, 403);
  EXPECT_EQ(request("GET", *url, h + "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(request("POST", *url, h).status, 405);
  EXPECT_EQ(request("GET", "/download/" + std::string(64, '0'), h).status, 404);
  // A token that lacks only its last character must not match either.
  EXPECT_EQ(request("GET", url->substr(0, url->size() - 1), h).status, 404);

  auto r = request("GET", *url, h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF-1.4 body");
  EXPECT_EQ(r.headers["content-type"], "application/pdf");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"velora-report-x.pdf\"");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(r.headers["content-security-policy"].find("sandbox"), std::string::npos);
  // Once only.
  EXPECT_EQ(request("GET", *url, h).status, 404);
}

TEST_F(ApiTest, OnlyTheNewestDownloadsWait) {
  startServer();
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back(*server->offerDownload("r.html", "text/html", "x"));
  const std::string h = "Host: " + host() + "\r\n";
  // The oldest 6 - kDownloadsKept offers are gone and the rest still answer. The subtraction is
  // unsigned, so the loop above must make at least kDownloadsKept offers; with fewer it would wrap
  // and expect 404 for all of them.
  for (size_t i = 0; i < urls.size(); ++i)
    EXPECT_EQ(request("GET", urls[i], h).status, i < urls.size() - kDownloadsKept ? 404 : 200) << i;
}

}  // namespace
}  // namespace velora::app::testing
