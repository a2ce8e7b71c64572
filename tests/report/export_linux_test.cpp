// Saving a report: the file name rules, the browser that prints it, and the HTML written
// instead when there is no browser or printing fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../base/portable.h"
#include "report/browser.h"
#include "report/export.h"

namespace velora::report {
namespace {

namespace fs = std::filesystem;

// Saves small reports through saveReport with shell scripts in place of a browser, then compares
// the returned path, PDF flag and fallback text with what is on disk. Each ExportTest gets its own
// folder: data takes the temporary copies, bin the scripts, and a file named args lists what a
// script was called with. opts ties these together by returning the script's path from
// findBrowser. kHtml and kPdf share the title r on purpose, as a PDF with another title is turned
// down. The remaining tests cover the suggested name, the search on PATH and the browser's
// argument list.
const std::string kHtml = "<!DOCTYPE html><title>r</title>";
// What Chromium writes for it, less the page's content.
const std::string kPdf =
    "%PDF-1.4\n%\xd3\xeb\xe9\xe1\n1 0 obj\n<</Title (r)\n/Producer (Skia/PDF m156)>>\nendobj\n"
    "3 0 obj\n<</Type /Page\n/Parent 2 0 R>>\nendobj\n2 0 obj\n<</Type /Pages\n/Count 1\n/Kids "
    "[3 0 R]>>\nendobj\n%%EOF\n";

// Binary mode keeps the bytes as they are. A file that can't be opened reads as "", so a missing
// result shows up as a failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six X at the end and overwrites them in place, so the template is a
    // writable string and dir_ is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "velora-export-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "data");
    fs::create_directory(dir_ / "bin");
  }
  void TearDown() override {
    // With an error code remove_all reports trouble instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A stand-in browser: a script that does what body says with the arguments it is given.
  std::string browser(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    // The unnamed stream is closed at the end of this statement, so the script is complete before
    // anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Writes the file at path to the --print-to-pdf= path, exits 0 and keeps the arguments
  // it saw.
  std::string writingBrowser(const std::string& name, const std::string& body) {
    // The bytes to write sit in their own file and are copied with cat, because PDF bytes and
    // quotes would not survive inside the script's text.
    const fs::path out = dir_ / "bin" / (name + ".out");
    std::ofstream(out, std::ios::binary) << body;
    // Arguments are appended one per line, so args gathers the calls of all runs in a test and
    // doesn't exist if no script ran. The shell's # expansion strips the option name to leave the
    // output path.
    return browser(name, "for a in \"$@\"; do echo \"$a\" >> \"" + (dir_ / "args").string() +
                             "\"; case \"$a\" in --print-to-pdf=*) cat \"" + out.string() +
                             "\" > \"${a#--print-to-pdf=}\";; esac; done");
  }
  // Prints a one-page PDF titled as kHtml is.
  std::string printingBrowser() { return writingBrowser("chromium", kPdf); }
  // An empty b means no browser was found. The lambda holds its own copy of b, since the options
  // may outlive the caller's string.
  SaveOptions opts(const std::string& b) {
    SaveOptions o;
    o.tempDir = (dir_ / "data").string();
    o.findBrowser = [b] { return b; };
    o.limit = std::chrono::seconds(10);
    return o;
  }
  // No temporary copy is left in the data folder.
  void expectNoTempCopy() {
    for (const auto& e : fs::directory_iterator(dir_ / "data"))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  fs::path dir_;
};

TEST(ExportNames, SuggestedNameAndWindow) {
  test::setEnv("TZ", "UTC0");
  tzset();
  // 2026-03-05 09:07 UTC.
  EXPECT_EQ(suggestedName(SysTime(std::chrono::seconds(1772701620))),
            "velora-report-2026-03-05-0907.pdf");
  EXPECT_EQ(clampReportMinutes(1), 5);
  // The window is held between 5 minutes and 10080, which is 7 × 24 × 60, a week.
  EXPECT_EQ(clampReportMinutes(60), 60);
  EXPECT_EQ(clampReportMinutes(20000), 10080);
}

TEST_F(ExportTest, PrintsToPDFWithTheBrowser) {
  const auto b = printingBrowser();
  const struct {
    const char* chosen;
    const char* written;
  } cases[] = {{"report", "report.pdf"}, {"r2.pdf", "r2.pdf"}, {"R3.PDF", "R3.PDF"}};
  // A name without an extension gets .pdf, and an upper-case .PDF already counts as one and is
  // kept as typed.
  for (const auto& c : cases) {
    const auto saved = saveReport(kHtml, (dir_ / c.chosen).string(), opts(b));
    EXPECT_FALSE(saved.err) << saved.err.text();
    EXPECT_EQ(saved.path, (dir_ / c.written).string());
    EXPECT_TRUE(saved.pdf);
    EXPECT_EQ(saved.fallback, "");
    EXPECT_EQ(slurp(saved.path), kPdf);
  }
  // The browser was handed the temporary copy last; it is gone now.
  const std::string args = slurp(dir_ / "args");
  // With one argument per line, the embedded line breaks prove that these three follow each other
  // directly.
  EXPECT_NE(args.find("--headless\n--disable-gpu\n--no-pdf-header-footer\n"), std::string::npos);
  EXPECT_NE(args.find((dir_ / "data").string() + "/vl-report-"), std::string::npos);
  expectNoTempCopy();
}

TEST_F(ExportTest, HTMLChosenIsWrittenDirectly) {
  // A working browser is offered on purpose: the missing args file then shows that the .HTML name,
  // in any case, decided against printing.
  const auto saved = saveReport(kHtml, (dir_ / "Report.HTML").string(), opts(printingBrowser()));
  EXPECT_FALSE(saved.err);
  EXPECT_FALSE(saved.pdf);
  EXPECT_EQ(saved.path, (dir_ / "Report.HTML").string());
  EXPECT_EQ(slurp(saved.path), kHtml);
  EXPECT_FALSE(fs::exists(dir_ / "args"));  // no browser was run
  struct stat sb {};
  ASSERT_EQ(stat(saved.path.c_str(), &sb), 0);
  // The file should have the usual 0644 less the process's umask. The umask can be read only by
  // setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(
      sb.st_mode & 0777, 0644 & ~[] {
        const mode_t m = umask(0);
        umask(m);
        return m;
      }());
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
      {"the browser fails", browser("failing", "exit 3"), "a.pdf", "a.html", kPrintFailed},
      {"the browser writes nothing",
       browser("empty",
               "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) : > "
               "\"${a#--print-to-pdf=}\";; esac; done"),
       "b.pdf", "b.html", kPrintFailed},
      {"the browser is not a program", (dir_ / "data").string(), "c.pdf", "c.html", kPrintFailed},
  };
  for (const auto& c : cases) {
    const auto saved = saveReport(kHtml, (dir_ / c.chosen).string(), opts(c.browser));
    EXPECT_FALSE(saved.err) << c.what;
    EXPECT_FALSE(saved.pdf) << c.what;
    // Only the start is compared, because a reason in brackets may follow kPrintFailed.
    EXPECT_TRUE(saved.fallback.starts_with(c.fallback)) << c.what << ": " << saved.fallback;
    EXPECT_EQ(saved.path, (dir_ / c.written).string()) << c.what;
    EXPECT_EQ(slurp(saved.path), kHtml) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "b.pdf") && fs::file_size(dir_ / "b.pdf") == 0 && saved.pdf);
  }
  expectNoTempCopy();
}

// A browser that exits 0 after writing something that is not the report's PDF: its own
// error page as HTML, or printed, or an empty document. The HTML is written instead, with
// the reason, and nothing is left at the PDF's name.
TEST_F(ExportTest, OnlyThePrintedReportCountsAsAPDF) {
  // Exit code 0 is not enough: the output must begin as a PDF, carry the report's title and have a
  // page. The case without a page holds "/Type /Pages", which a plain search for "/Type /Page"
  // would take for a page.
  const struct {
    const char* what;
    std::string written;
    std::string fallback;
  } cases[] = {
      {"its error page as HTML",
       "<!DOCTYPE html><html><head><title>This page isn't working</title></head></html>",
       "printing to PDF failed (the browser wrote something that is not a PDF)"},
      {"its error page printed",
       "%PDF-1.4\n1 0 obj\n<</Title (file:///tmp/vl-report-x.html)>>\nendobj\n2 0 obj\n<</Type "
       "/Page>>\nendobj\n",
       "printing to PDF failed (the browser printed another page "
       "(\"file:///tmp/vl-report-x.html\") "
       "instead of the report)"},
      {"a PDF without a title", "%PDF-1.4\n2 0 obj\n<</Type /Page>>\nendobj\n",
       "printing to PDF failed (the browser's PDF does not carry the report's title)"},
      {"a PDF without a page",
       "%PDF-1.4\n1 0 obj\n<</Title (r)>>\nendobj\n2 0 obj\n<</Type /Pages /Kids [] /Count "
       "0>>\nendobj\n",
       "printing to PDF failed (the browser's PDF has no pages)"},
      {"a few bytes", "%PDF",
       "printing to PDF failed (the browser wrote something that is not a PDF)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number goes into the report's and the script's names, so no case can pass or fail on a
    // file left by another.
    const std::string name = "r" + std::to_string(++n);
    const auto saved = saveReport(kHtml, (dir_ / (name + ".pdf")).string(),
                                  opts(writingBrowser("b" + std::to_string(n), c.written)));
    EXPECT_FALSE(saved.err) << c.what;
    EXPECT_FALSE(saved.pdf) << c.what;
    EXPECT_EQ(saved.fallback, c.fallback) << c.what;
    EXPECT_EQ(saved.path, (dir_ / (name + ".html")).string()) << c.what;
    EXPECT_EQ(slurp(saved.path), kHtml) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / (name + ".pdf"))) << c.what;
  }
  expectNoTempCopy();
}

TEST_F(ExportTest, ABrowserThatHangsIsStoppedAtTheLimit) {
  // The script and the helper it starts share the process group that is ended.
  const auto b =
      browser("hanging", "sleep 30 & echo $! > \"" + (dir_ / "child").string() + "\"; wait");
  auto o = opts(b);
  o.limit = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  const auto saved = saveReport(kHtml, (dir_ / "slow.pdf").string(), o);
  // The helper sleeps for 30 seconds, so returning within 5 shows that the limit of 300 ms ended
  // the wait and not the script.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(saved.fallback, std::string(kPrintFailed) + " (the browser timed out after 300ms)");
  EXPECT_EQ(saved.path, (dir_ / "slow.html").string());
  // The script must have written its helper's process number before it was stopped; an empty file
  // makes stoi throw.
  const int child = std::stoi(slurp(dir_ / "child"));
  // The helper is gone (or at most a zombie of its init for a moment).
  for (int i = 0; i < 100 && kill(child, 0) == 0; ++i) usleep(10'000);
  // Signal 0 in the loop above only asks whether the process exists, and a zombie still does. The
  // state letter follows the closing bracket in this file, and the file is absent once the process
  // is gone.
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_TRUE(line.empty() || line.find(") Z") != std::string::npos) << line;
}

TEST_F(ExportTest, WriteErrorsNameTheFile) {
  const auto saved =
      saveReport(kHtml, (dir_ / "missing" / "r.html").string(), opts(printingBrowser()));
  EXPECT_TRUE(saved.err);
  EXPECT_EQ(saved.path, (dir_ / "missing" / "r.html").string());
  // Here the temporary copy can't be written. That is an error with an empty path, not a fallback
  // to HTML, even though no browser is set either.
  auto o = opts("");
  o.tempDir = (dir_ / "nowhere").string();
  const auto noTemp = saveReport(kHtml, (dir_ / "r.pdf").string(), o);
  EXPECT_TRUE(noTemp.err);
  EXPECT_EQ(noTemp.path, "");
}

TEST_F(ExportTest, FindChromiumLooksOnPathInPreferenceOrder) {
  const char* old = std::getenv("PATH");
  // PATH is copied because the pointer from getenv may not hold after the setenv calls below.
  const std::string saved = old ? old : "";
  const fs::path a = dir_ / "a", b = dir_ / "b";
  fs::create_directories(a / "chromium");  // a folder is not a browser
  fs::create_directory(b);
  auto exe = [](const fs::path& p, bool x) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, x ? fs::perms::owner_all : fs::perms::owner_read);
  };
  exe(a / "google-chrome", true);
  exe(b / "chromium-browser", false);  // not executable
  exe(b / "microsoft-edge", true);
  setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  EXPECT_EQ(findChromium(), (a / "google-chrome").string());
  exe(b / "chromium", true);
  // The browser's name outranks the folder's place on PATH: chromium in b wins over google-chrome
  // in a, although a comes first.
  EXPECT_EQ(findChromium(), (b / "chromium").string());
  setenv("PATH", b.string().c_str(), 1);
  fs::remove(b / "chromium");
  EXPECT_EQ(findChromium(), (b / "microsoft-edge").string());
  setenv("PATH", (dir_ / "data").string().c_str(), 1);
  EXPECT_EQ(findChromium(), "");
  // The old PATH is put back for the tests that follow; the EXPECT checks above don't return
  // early, so this line is reached.
  setenv("PATH", saved.c_str(), 1);
}

TEST(PrintArgs, TheBrowsersArgumentsInOrder) {
  const auto args = printArgs("/d/vl-report-x.html", "/o/r.pdf", "/t/profile", false);
  const std::vector<std::string> first(args.begin(), args.begin() + 9);
  EXPECT_EQ(first,
            (std::vector<std::string>{
                "--headless", "--disable-gpu", "--no-pdf-header-footer", "--no-first-run",
                "--no-default-browser-check", "--disable-component-update",
                "--disable-background-networking", "--disable-sync", "--disable-extensions"}));
  // The output option and then the page close the list, so new options belong before these two.
  EXPECT_EQ(args[args.size() - 2], "--print-to-pdf=/o/r.pdf");
  EXPECT_EQ(args.back(), "/d/vl-report-x.html");
  auto hasArg = [&](const std::vector<std::string>& l, const std::string& a) {
    return std::find(l.begin(), l.end(), a) != l.end();
  };
  EXPECT_TRUE(hasArg(args, "--user-data-dir=/t/profile"));
  // This rule makes Chromium fail every host name lookup, so printing the page can't fetch
  // anything by name from the network.
  EXPECT_TRUE(hasArg(args, "--host-resolver-rules=MAP * ~NOTFOUND"));
  EXPECT_FALSE(hasArg(args, "--no-sandbox"));
  EXPECT_TRUE(hasArg(printArgs("h", "p", "t", true), "--no-sandbox"));
}

}  // namespace
}  // namespace velora::report
