/*
 * Reads the environment and the temporary path as UTF-16 and hands them on as UTF-8, creating the
 * data folder on each Dir() call.
 */
#include <windows.h>

#include <cstdlib>

#include "base/file.h"
#include "base/wintext.h"
#include "config/config.h"

namespace velora::config {
namespace {

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? win::narrow(v) : "";
}

}  // namespace

Result<std::string> Dir() {
  std::string dir = env(L"VL_DATA_DIR");
  if (dir.empty()) {
    std::string base = env(L"APPDATA");
    if (base.empty()) return Error("config: %AppData% is not defined");
    dir = base + "\\velora";
  }
  if (auto err = file::makeDirs(dir)) return err;
  return dir;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // Zero means failure, and a value above MAX_PATH is the size needed, with no path in buf.
  if (n == 0 || n > MAX_PATH) return ".";
  // Trailing separators are dropped, but three characters are kept so that a root such as "C:\"
  // stays whole.
  std::wstring t(buf, n);
  while (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
  return win::narrow(t);
}

}  // namespace velora::config
