#include "report/browser.h"

namespace velora::report {

std::vector<std::string> printArgs(const std::string& htmlPath, const std::string& pdfPath,
                                   const std::string& profileDir, bool asRoot) {
  std::vector<std::string> args = {
      "--headless",
      "--disable-gpu",
      "--no-pdf-header-footer",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-component-update",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-extensions",
      // A profile of its own, so that nothing of the user's browser is read or changed.
      "--user-data-dir=" + profileDir,
      // The document is a local file with nothing to fetch: every name fails to resolve and
      // any connection goes to a closed local port, so the browser never reaches the
      // network.
      "--host-resolver-rules=MAP * ~NOTFOUND",
      "--proxy-server=http://127.0.0.1:9",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-crash-reporter",
      "--disable-breakpad",
      "--metrics-recording-only",
      "--no-service-autorun",
      "--password-store=basic",
  };
  // The browser refuses to start as root with its sandbox; the page it prints is our own.
  if (asRoot) args.emplace_back("--no-sandbox");
  args.push_back("--print-to-pdf=" + pdfPath);
  args.push_back(htmlPath);
  return args;
}

}  // namespace velora::report
