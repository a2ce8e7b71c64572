// The data folder's lock on Windows: "agent.lock" held open for writing without sharing
// its writing; Windows closes it with the process, whatever ends the process. Another
// copy's attempt fails with a sharing violation; reading the holder's details stays open
// to every process of the user.
#include <windows.h>

#include "app/instance.h"
#include "base/wintext.h"

namespace velora::app {

struct InstanceLock::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

InstanceLock::InstanceLock(std::string dir) : path_(std::move(dir) + "\\agent.lock") {}

InstanceLock::~InstanceLock() = default;

InstanceLock::Outcome InstanceLock::take() {
  if (h_) return Outcome::kHeld;
  HANDLE h = CreateFileW(win::wide(path_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return Outcome::kOtherCopy;
    err_ = Error("open " + path_ + ": " + win::errorText(code));
    return Outcome::kFailed;
  }
  h_ = std::make_unique<Handle>(h);
  publish("");
  return Outcome::kHeld;
}

RunningCopy InstanceLock::holder() const {
  Handle f(CreateFileW(win::wide(path_).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return {};
  char buf[1024];
  DWORD n = 0;
  if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return {};
  return parseLockFile(std::string_view(buf, n));
}

void InstanceLock::publish(std::string_view dashboard) {
  if (!h_) return;
  const std::string text = lockFileText(static_cast<long>(GetCurrentProcessId()), dashboard);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h_->h, zero, nullptr, FILE_BEGIN)) return;
  DWORD written = 0;
  if (!WriteFile(h_->h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
  SetEndOfFile(h_->h);
}

}  // namespace velora::app
