// Saving a report on Windows: the HTML written when there is no browser or printing fails,
// and Edge or Chrome found where their installers put them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../base/portable.h"
#include "report/browser.h"
#include "report/export.h"

namespace velora::report {
namespace {

namespace fs = std::filesystem;

// Saves reports where no browser can print them, and checks that the HTML lands at the right name
// and that errors are reported. Each ExportTest works in a fresh folder whose data subfolder takes
// the temporary copies; opts passes it to saveReport along with the browser path to pretend was
// found. The search test instead points the Windows folder variables at that fresh folder and
// plants files there for findChromium. The last test looks at the argument list alone and starts
// nothing.
const std::string kHtml = "<!DOCTYPE html><title>r</title>";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // makeTempDir gives an empty path on failure, and the assertion then keeps the test body from
    // running without a folder.
    dir_ = test::makeTempDir("velora-export");
    ASSERT_FALSE(dir_.empty());
    fs::create_directory(dir_ / "data");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  SaveOptions opts(const std::string& b) {
    SaveOptions o;
    o.tempDir = (dir_ / "data").string();
    o.findBrowser = [b] { return b; };
    o.limit = std::chrono::seconds(10);
    return o;
  }
  // Each file still in data is reported by name, so a failure shows which copy was left.
  void expectNoTempCopy() {
    for (const auto& e : fs::directory_iterator(dir_ / "data"))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  fs::path dir_;
};

TEST_F(ExportTest, HTMLChosenIsWrittenDirectly) {
  const auto saved = saveReport(kHtml, (dir_ / "Report.HTML").string(), opts(""));
  EXPECT_FALSE(saved.err);
  EXPECT_FALSE(saved.pdf);
  EXPECT_EQ(saved.path, (dir_ / "Report.HTML").string());
  EXPECT_EQ(slurp(saved.path), kHtml);
}

TEST_F(ExportTest, WithoutAPDFTheHTMLGoesBesideTheChosenName) {
  const struct {
    const char* what;
    std::string browser;
    const char* chosen;
    const char* written;
    const char* fallback;
  } cases[] = {
      {"no browser", "", "report.pdf", "report.html", kNoBrowser},
      {"no browser, no extension", "", "report", "report.html", kNoBrowser},
      {"only a lower-case .pdf is taken off", "", "R.PDF", "R.PDF.html", kNoBrowser},
      {"the browser is not a program", (dir_ / "data").string(), "c.pdf", "c.html", kPrintFailed},
  };
  for (const auto& c : cases) {
    const auto saved = saveReport(kHtml, (dir_ / c.chosen).string(), opts(c.browser));
    EXPECT_FALSE(saved.err) << c.what;
    EXPECT_FALSE(saved.pdf) << c.what;
    // The start is enough: kPrintFailed may be followed by the system's reason, which is not
    // compared.
    EXPECT_TRUE(saved.fallback.starts_with(c.fallback)) << c.what << ": " << saved.fallback;
    EXPECT_EQ(saved.path, (dir_ / c.written).string()) << c.what;
    EXPECT_EQ(slurp(saved.path), kHtml) << c.what;
  }
  expectNoTempCopy();
}

TEST_F(ExportTest, WriteErrorsNameTheFile) {
  const auto saved = saveReport(kHtml, (dir_ / "missing" / "r.html").string(), opts(""));
  EXPECT_TRUE(saved.err);
  EXPECT_NE(saved.err.text().find("r.html"), std::string::npos) << saved.err.text();
  auto o = opts("");
  // Without a place for the temporary copy the save fails outright, and the empty path says that
  // no report was written.
  o.tempDir = (dir_ / "nowhere").string();
  const auto noTemp = saveReport(kHtml, (dir_ / "r.pdf").string(), o);
  EXPECT_TRUE(noTemp.err);
  EXPECT_EQ(noTemp.path, "");
}

TEST_F(ExportTest, FindChromiumPrefersEdgeAndTheMachineWideFolders) {
  const char* names[] = {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData", "PATH"};
  std::vector<std::pair<std::string, std::string>> saved;
  // Only variables that are set get saved, so the end of the test can tell unset ones from the
  // rest.
  for (const char* n : names)
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
  const fs::path pf = dir_ / "pf", pf86 = dir_ / "pf86", local = dir_ / "local";
  test::setEnv("ProgramFiles", pf.string());
  test::setEnv("ProgramFiles(x86)", pf86.string());
  test::setEnv("LocalAppData", local.string());
  // PATH leads to an empty folder, so a browser installed on the test machine can't be found by
  // accident.
  test::setEnv("PATH", (dir_ / "data").string());
  auto place = [](const fs::path& root, const char* tail) {
    // The tail is joined as text because it begins with a backslash: the path operator / would
    // take it as starting at the drive's root and drop the folder.
    const fs::path p = root.string() + tail;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "MZ";
    return p.string();
  };
  EXPECT_EQ(findChromium(), "");
  fs::create_directories(pf.string() + "\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(findChromium(), "") << "a folder is not a browser";
  // Files are added from the least to the most preferred and stay in place, so each new result
  // shows that the newcomer outranks those before it: the user's Chrome, Edge under x86, then Edge
  // in ProgramFiles.
  const auto userChrome = place(local, "\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(findChromium(), userChrome);
  const auto edge86 = place(pf86, "\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(findChromium(), edge86);
  const auto edge = place(pf, "\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(findChromium(), edge);
  // All four are cleared first and the saved ones set again, so a variable that was unset before
  // ends up unset.
  for (const char* n : names) test::unsetEnv(n);
  for (auto& [k, v] : saved) test::setEnv(k, v);
}

TEST(PrintArgs, TheBrowsersArgumentsInOrder) {
  const auto args = printArgs("C:\\d\\vl-report-x.html", "C:\\o\\r.pdf", "C:\\t\\profile", false);
  const std::vector<std::string> first(args.begin(), args.begin() + 9);
  EXPECT_EQ(first,
            (std::vector<std::string>{
                "--headless", "--disable-gpu", "--no-pdf-header-footer", "--no-first-run",
                "--no-default-browser-check", "--disable-component-update",
                "--disable-background-networking", "--disable-sync", "--disable-extensions"}));
  // Backslashes go into the option unchanged, with no quoting at this stage.
  EXPECT_EQ(args[args.size() - 2], "--print-to-pdf=C:\\o\\r.pdf");
  EXPECT_EQ(args.back(), "C:\\d\\vl-report-x.html");
}

}  // namespace
}  // namespace velora::report
