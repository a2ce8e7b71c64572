/*
 * Backs PartFile with Win32 handles. create opens the file and gives the handle to an Impl, which
 * closes it on destruction unless close has already taken it out. Paths are converted to wide text
 * for each call, while the error messages keep the original path.
 */
#include <windows.h>

#include <algorithm>

#include "base/wintext.h"
#include "update/partfile.h"

namespace velora::update {

struct PartFile::Impl {
  std::string path;
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

PartFile::PartFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PartFile::PartFile(PartFile&&) noexcept = default;
PartFile& PartFile::operator=(PartFile&&) noexcept = default;
PartFile::~PartFile() = default;

Result<PartFile> PartFile::create(const std::string& path) {
  // Not shared while it is written; a reparse point left in its place is replaced, never
  // followed. The folder under the user's profile keeps it the user's own.
  HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Error("open " + path + ": " + win::errorText(GetLastError()));
  // Filled in place: copying a temporary Impl would copy the handle too, and the temporary's
  // destructor would close it under the new owner.
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->h = h;
  return PartFile(std::move(impl));
}

Error PartFile::write(const char* d, size_t n) {
  while (n > 0) {
    // WriteFile counts in 32 bits, so one call gets at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD done = 0;
    // Zero bytes written counts as a failure; otherwise the loop might never end.
    if (!WriteFile(impl_->h, d, chunk, &done, nullptr) || done == 0)
      return Error("write " + impl_->path + ": " + win::errorText(GetLastError()));
    d += done;
    n -= done;
  }
  return {};
}

Error PartFile::close() {
  // Taken out before closing, so the destructor finds no handle left, even when CloseHandle fails.
  HANDLE h = std::exchange(impl_->h, INVALID_HANDLE_VALUE);
  if (!CloseHandle(h)) return Error("close " + impl_->path + ": " + win::errorText(GetLastError()));
  return {};
}

Error renameOver(const std::string& from, const std::string& to) {
  // Write-through makes the call return only after the move has reached the disk. Copying is not
  // allowed for, so a move to another volume fails.
  if (!MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Error("rename " + from + ": " + win::errorText(GetLastError()));
  return {};
}

}  // namespace velora::update
