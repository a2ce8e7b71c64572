// The Windows edition checks for updates, downloads the release and proves it genuine, but
// does not install it yet: the hand-off to the Windows installer comes with the installer
// itself. Install verifies the archive as on every platform, then stops with an error that
// says so; nothing is unpacked, replaced or started.
#include <windows.h>

#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/wintext.h"
#include "update/install.h"
#include "update/update.h"

namespace velora::update {

Layout systemLayout() {
  Layout l;
  if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home && *home) l.home = win::narrow(home);
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) break;
    if (n < exe.size()) {
      exe.resize(n);
      l.exe = win::narrow(exe);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  return l;
}

std::string installedVersion(const Layout& l) {
  // Every copy counts as the user's own: the offer is made and the download verified.
  return l.exe.empty() ? "" : "windows";
}

Error Install(const Layout&, const std::string& archivePath, const std::string& sigText,
              const std::string& version, const std::string& codeKey, const InstallOptions&) {
  auto bytes = file::read(archivePath);
  if (!bytes) return bytes.error();
  if (auto err = VerifySignature(*bytes, sigText, codeKey)) {
    std::string why =
        err.is("no valid update key built in") ? "no valid code-signing key built in" : err.text();
    return Error("program archive signature check failed (" + why + ") — not installing");
  }
  log::line("update: " + version + " downloaded and verified (" + archivePath +
            "); this build does not install updates yet");
  return Error(kNotInstalledHere);
}

Settled finishInstall(const Layout&, const std::string&) {
  return {};  // nothing is ever left pending
}

}  // namespace velora::update
