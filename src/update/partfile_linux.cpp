/*
 * Backs PartFile with POSIX calls. create opens the descriptor and hands it to an Impl, write and
 * close work on it through that Impl, and renameOver takes only paths, so it can follow once the
 * file is closed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "update/partfile.h"

namespace velora::update {

struct PartFile::Impl {
  std::string path;
  Fd fd;
};

// These members are defined here because destroying a unique_ptr needs the complete Impl, which
// the header only declares.
PartFile::PartFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PartFile::PartFile(PartFile&&) noexcept = default;
PartFile& PartFile::operator=(PartFile&&) noexcept = default;
PartFile::~PartFile() = default;

Result<PartFile> PartFile::create(const std::string& path) {
  // Never executable, and never written through a link someone left in the folder.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error("open " + path + ": " + std::strerror(errno));
  return PartFile(std::make_unique<Impl>(Impl{path, std::move(fd)}));
}

Error PartFile::write(const char* d, size_t n) {
  for (size_t off = 0; off < n;) {
    // A write may take fewer bytes than asked: if 100000 of 262144 go out, the next round starts
    // at offset 100000.
    ssize_t w = ::write(impl_->fd.get(), d + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Error("write " + impl_->path + ": " + std::strerror(errno));
    off += static_cast<size_t>(w);
  }
  return {};
}

Error PartFile::close() {
  // release gives the descriptor up first, so the owner does not close it a second time.
  if (::close(impl_->fd.release()) != 0)
    return Error("close " + impl_->path + ": " + std::strerror(errno));
  return {};
}

Error renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error("rename " + from + ": " + std::strerror(errno));
  return {};
}

}  // namespace velora::update
