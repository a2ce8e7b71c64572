// The log-in start on Windows: the string value "Velora" under the current user's Run key,
// which Windows runs at log-in.
#include <windows.h>

#include <vector>

#include "app/autostart.h"
#include "base/wintext.h"

namespace velora::app {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Velora";

Error registryError(const std::string& what, LSTATUS code) {
  return Error(what + ": " + win::errorText(static_cast<unsigned long>(code)));
}

// Closes a registry key when it goes.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
};

}  // namespace

std::string autostartPath() {
  return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Velora";
}

bool autostartEnabled() {
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS)
    return false;
  // A string value (REG_SZ, or REG_EXPAND_SZ) reads; any other type is off.
  DWORD size = 0;
  return RegGetValueW(key.h, nullptr, kValueName,
                      RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                      &size) == ERROR_SUCCESS;
}

Error setAutostart(bool on, const update::Layout&) {
  Key key;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key.h);
      rc != ERROR_SUCCESS)
    return registryError("open the Run key", rc);
  if (!on) {
    if (LSTATUS rc = RegDeleteValueW(key.h, kValueName); rc != ERROR_SUCCESS)
      return registryError("remove the Run value", rc);
    return {};
  }
  auto exe = executablePath();
  if (!exe) return exe.error();
  const std::wstring data = win::wide(runKeyValue(*exe));
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  if (LSTATUS rc = RegSetValueExW(key.h, kValueName, 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(data.c_str()), bytes);
      rc != ERROR_SUCCESS)
    return registryError("write the Run value", rc);
  return {};
}

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error("cannot find this program's path: " + win::errorText(GetLastError()));
    if (n < buf.size()) return win::narrow(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut short: a longer path
  }
}

}  // namespace velora::app
