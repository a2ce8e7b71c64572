#pragma once

// Saving a built report: as HTML when that is what was chosen, otherwise printed to PDF by
// a browser on the computer, and as HTML beside the chosen name when no browser is there
// or printing fails.

#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace velora::report {

// The shortest and longest windows a report covers, in minutes.
inline constexpr int kMinReportMinutes = 5;
inline constexpr int kMaxReportMinutes = 10080;
int clampReportMinutes(int minutes);

// "velora-report-2026-03-05-0907.pdf" for that local time.
std::string suggestedName(SysTime now);

// What the save did.
struct Saved {
  std::string path;  // the file written (or that failed to be written)
  bool pdf = false;
  // Why a PDF was asked for and HTML written instead; empty otherwise.
  std::string fallback;
  Error err;  // the write's error, with path still naming the file
};

// The reasons written to Saved::fallback.
inline constexpr const char* kNoBrowser =
    "no browser to print a PDF with was found (Chromium, Google Chrome or Microsoft Edge)";
// Followed by why, in brackets: "printing to PDF failed (the browser wrote something that is
// not a PDF)".
inline constexpr const char* kPrintFailed = "printing to PDF failed";

struct SaveOptions {
  // The folder of the temporary copy the browser prints from; empty: the current folder.
  std::string tempDir;
  // The browser to print with; empty when there is none. findChromium when unset.
  std::function<std::string()> findBrowser;
  Duration limit = std::chrono::seconds(60);
};

// Saves html at chosen: as HTML when chosen ends in ".html" (any case); otherwise as PDF
// at chosen (".pdf" appended unless it ends so in any case), or, without a PDF, as HTML at
// that name less a final ".pdf" plus ".html". A PDF counts only when it is one, with a
// page and the document's <title> as its own (checkPrintedPDF); anything else the browser
// left at its name is removed. Files are written with mode 0644.
Saved saveReport(const std::string& html, const std::string& chosen, const SaveOptions& opts);

}  // namespace velora::report
