#include <windows.h>

#include "base/file.h"
#include "base/wintext.h"

namespace velora::file {
namespace {

Error sysError(std::string_view what, DWORD code = GetLastError()) {
  return Error(std::string(what) + win::errorText(code));
}

// Closes a file handle when it goes.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
};

bool writeAll(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(s.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, s.data(), chunk, &n, nullptr) || n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

Result<std::string> read(const std::string& path) {
  Handle f(CreateFileW(win::wide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return sysError("open " + path + ": ");
  std::string text;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return sysError("read " + path + ": ");
    if (n == 0) return text;
    text.append(buf, n);
  }
}

Error writePrivate(const std::string& path, std::string_view body) {
  // The data folder under the user's profile is the user's alone; the file inherits that.
  const std::wstring tmp = win::wide(path + ".tmp");
  DeleteFileW(tmp.c_str());
  {
    Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (!f) return sysError("");
    if (!writeAll(f.h, body)) {
      Error e = sysError("");
      CloseHandle(std::exchange(f.h, INVALID_HANDLE_VALUE));
      DeleteFileW(tmp.c_str());
      return e;
    }
  }
  if (!MoveFileExW(tmp.c_str(), win::wide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = sysError("");
    DeleteFileW(tmp.c_str());
    return e;
  }
  return {};
}

Error makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find_first_of("/\\", pos + 1);
    path = dir.substr(0, pos);
    // A drive ("C:") or the root of a share needs no making.
    if (path.empty() || path.back() == ':' || path == "\\" || path == "\\\\") continue;
    if (CreateDirectoryW(win::wide(path).c_str(), nullptr) ||
        GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_ACCESS_DENIED)
      continue;
    return sysError("mkdir " + path + ": ");
  }
  DWORD attr = GetFileAttributesW(win::wide(dir).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
    return Error("mkdir " + dir + ": not a directory");
  return {};
}

void remove(const std::string& path) {
  DeleteFileW(win::wide(path).c_str());
}

bool writeStderr(std::string_view s) {
  return writeAll(GetStdHandle(STD_ERROR_HANDLE), s);
}

// On Windows the descriptor an AppendFile holds is the file's handle.
Result<AppendFile> AppendFile::open(const std::string& path, int64_t resetAbove) {
  const std::wstring w = win::wide(path);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &info) &&
      ((static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) > resetAbove) {
    // Emptied in place rather than deleted: a file still open elsewhere (an earlier
    // writer of this process) is only marked for deletion on Windows, and stays whole.
    Handle t(CreateFileW(w.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open " + path + ": ");
  return AppendFile(Fd(static_cast<int>(reinterpret_cast<intptr_t>(h))));
}

bool AppendFile::write(std::string_view s) const {
  // FILE_APPEND_DATA alone: every write goes to the end, whole.
  return writeAll(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_.get())), s);
}

}  // namespace velora::file
