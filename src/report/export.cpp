#include "report/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "report/browser.h"

namespace velora::report {
namespace {

bool endsWithNoCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// Writes body to path whole, readable by everyone (it is a document to share).
Error writeDocument(const std::string& path, const std::string& body) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      close(fd);
      return Error("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Error("write " + path + ": " + std::strerror(errno));
  return {};
}

// The copy of the report the browser prints from; removed when the export ends.
class TempCopy {
 public:
  TempCopy(const std::string& dir, const std::string& body) {
    std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/vl-report-XXXXXX.html";
    const int fd = mkstemps(tmpl.data(), 5);
    if (fd < 0) {
      err_ = Error("create temporary report: " + std::string(std::strerror(errno)));
      return;
    }
    path_ = tmpl;
    close(fd);
    err_ = writeDocument(path_, body);
  }
  ~TempCopy() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }
  const Error& error() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

bool nonEmptyFile(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

}  // namespace

int clampReportMinutes(int minutes) {
  return std::clamp(minutes, kMinReportMinutes, kMaxReportMinutes);
}

std::string suggestedName(SysTime now) {
  return "velora-report-" + formatLocal(now, "%Y-%m-%d-%H%M") + ".pdf";
}

Saved saveReport(const std::string& html, const std::string& chosen, const SaveOptions& opts) {
  Saved out;
  if (endsWithNoCase(chosen, ".html")) {
    out.path = chosen;
    out.err = writeDocument(chosen, html);
    return out;
  }
  const std::string pdf = endsWithNoCase(chosen, ".pdf") ? chosen : chosen + ".pdf";
  const std::string browser = opts.findBrowser ? opts.findBrowser() : findChromium();

  TempCopy copy(opts.tempDir, html);
  if (copy.path().empty()) {
    out.err = copy.error();
    return out;
  }
  if (browser.empty()) {
    out.fallback = kNoBrowser;
  } else if (copy.error()) {
    out.fallback = kPrintFailed;
    logf("report: {}", copy.error().text());
  } else {
    // A file left from an earlier export must not pass for this one's.
    unlink(pdf.c_str());
    const Error err = printToPDF(browser, copy.path(), pdf, opts.limit);
    if (!err && nonEmptyFile(pdf)) {
      out.path = pdf;
      out.pdf = true;
      return out;
    }
    out.fallback = kPrintFailed;
    logf("report: printing with {} failed: {}", browser,
         err ? err.text() : std::string("no PDF was written"));
  }
  std::string base = pdf;
  if (base.ends_with(".pdf")) base.resize(base.size() - 4);
  out.path = base + ".html";
  out.err = writeDocument(out.path, html);
  return out;
}

}  // namespace velora::report
