#include "report/export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "report/browser.h"
#include "report/document.h"
#include "report/pdfcheck.h"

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
    out.fallback = std::string(kPrintFailed) + " (" + copy.error().text() + ")";
    logf("report: {}", copy.error().text());
  } else {
    // A file left from an earlier export must not pass for this one's.
    removeDocument(pdf);
    Error err = printToPDF(browser, copy.path(), pdf, opts.limit);
    if (!err) {
      // A clean exit proves nothing: a browser that could not load the report prints its
      // own error page, or writes the page out as it is.
      auto body = nonEmptyFile(pdf) ? file::read(pdf) : Result<std::string>(std::string());
      err = body ? checkPrintedPDF(*body, documentTitle(html)) : body.error();
      if (!err) {
        out.path = pdf;
        out.pdf = true;
        return out;
      }
      // Not the report: no file of that name is left to pass for it.
      removeDocument(pdf);
    }
    out.fallback = std::string(kPrintFailed) + " (" + err.text() + ")";
    logf("report: printing with {} failed: {}", browser, err.text());
  }
  std::string base = pdf;
  if (base.ends_with(".pdf")) base.resize(base.size() - 4);
  out.path = base + ".html";
  out.err = writeDocument(out.path, html);
  return out;
}

}  // namespace velora::report
