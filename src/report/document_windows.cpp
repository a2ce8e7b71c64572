/*
 * Writes, checks and removes report files through the Win32 API. writeDocument and TempCopy each
 * open a file in their own way, the one replacing what is there and the other insisting on a new
 * name, and both hand the handle to writeTo. Paths are widened just before each call.
 */
#include <windows.h>

#include <algorithm>
#include <random>

#include "base/wintext.h"
#include "report/document.h"

namespace velora::report {
namespace {

// Takes over h and closes it on success and failure alike, so callers must not touch it
// afterwards.
Error writeTo(HANDLE h, const std::string& path, const std::string& body) {
  for (size_t done = 0; done < body.size();) {
    // WriteFile takes a 32-bit count, so a larger body goes out in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(body.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, body.data() + done, chunk, &n, nullptr) || n == 0) {
      // Read before CloseHandle, which may change the last error.
      const DWORD e = GetLastError();
      CloseHandle(h);
      return Error("write " + path + ": " + win::errorText(e));
    }
    done += n;
  }
  if (!CloseHandle(h)) return Error("write " + path + ": " + win::errorText(GetLastError()));
  return {};
}

}  // namespace

Error writeDocument(const std::string& path, const std::string& body) {
  HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Error("open " + path + ": " + win::errorText(GetLastError()));
  return writeTo(h, path, body);
}

bool nonEmptyFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win::wide(path).c_str(), GetFileExInfoStandard, &d)) return false;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return d.nFileSizeHigh != 0 || d.nFileSizeLow != 0;
}

void removeDocument(const std::string& path) {
  DeleteFileW(win::wide(path).c_str());
}

TempCopy::TempCopy(const std::string& dir, const std::string& body) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  const std::string base = (dir.empty() ? std::string(".") : dir) + "/vl-report-";
  DWORD lastErr = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base;
    for (int i = 0; i < 6; ++i) name += kChars[gen() % (sizeof kChars - 1)];
    name += ".html";
    // A new name only: a file already there is never taken over.
    HANDLE h = CreateFileW(win::wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      lastErr = GetLastError();
      // Only a name already in use is worth another try; any other error would come back each
      // time.
      if (lastErr == ERROR_FILE_EXISTS) continue;
      break;
    }
    // Set before the write, so that the destructor removes the file even when writeTo fails.
    path_ = name;
    err_ = writeTo(h, path_, body);
    return;
  }
  err_ = Error("create temporary report: " + win::errorText(lastErr));
}

TempCopy::~TempCopy() {
  if (!path_.empty()) DeleteFileW(win::wide(path_).c_str());
}

}  // namespace velora::report
