#pragma once

// Printing the report with a browser engine already on the computer, run headless.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velora::report {

#ifdef _WIN32
// Where Edge and Chrome install, below each of the folders that the environment variables
// ProgramFiles, ProgramFiles(x86) and LocalAppData name, in this order; Edge first in each.
inline constexpr const wchar_t* kBrowserFolders[] = {L"ProgramFiles", L"ProgramFiles(x86)",
                                                     L"LocalAppData"};
inline constexpr const char* kBrowserPaths[] = {"\\Microsoft\\Edge\\Application\\msedge.exe",
                                                "\\Google\\Chrome\\Application\\chrome.exe"};
// Looked for on PATH when neither is installed in those folders.
inline constexpr const char* kBrowserNames[] = {"msedge.exe", "chrome.exe"};
#else
// The browsers looked for on PATH, in order of preference.
inline constexpr const char* kBrowserNames[] = {"chromium", "google-chrome", "google-chrome-stable",
                                                "chromium-browser", "microsoft-edge"};
#endif

// The browser to print with: on Windows Edge or Chrome in their install folders (see
// kBrowserFolders), else on PATH; elsewhere the first of kBrowserNames found on PATH as an
// executable file. Empty when there is none.
std::string findChromium();

// The browser's arguments that print htmlPath to pdfPath: headless, no page header or
// footer, no first-run work, nothing fetched from the network, the given profile folder.
std::vector<std::string> printArgs(const std::string& htmlPath, const std::string& pdfPath,
                                   const std::string& profileDir, bool asRoot);

// Runs browser to print htmlPath to pdfPath within limit, with a private profile folder
// that is removed afterwards. The error says why the run failed ("the browser timed out
// after 1m0s", "the browser exited with status 1"); whether a PDF was left is for the
// caller to check.
Error printToPDF(const std::string& browser, const std::string& htmlPath,
                 const std::string& pdfPath, Duration limit);

}  // namespace velora::report
