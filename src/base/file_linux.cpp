/*
 * Reads, replaces, appends to and removes files through POSIX calls, and makes folders; a failed
 * call becomes an Error ending in the system's text for errno. Reading and writing both repeat a
 * call that a signal interrupted and carry on after a short transfer. Bytes bound for standard
 * error, a replaced file or an append file pass through one write loop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace velora::file {
namespace {

// Reads errno, so it has to run before any other call that could overwrite it.
Error sysError(std::string_view what) {
  return Error(std::string(what) + std::strerror(errno));
}

}  // namespace

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure, since trying again could loop for ever.
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> read(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open " + path + ": ");
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + path + ": ");
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Error writePrivate(const std::string& path, std::string_view body) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that exists, hence the unlink before it.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysError("");
  // The umask cannot widen 0600, but make sure of it before anything goes in.
  if (::fchmod(fd.get(), 0600) < 0 || !writeAll(fd.get(), body) ||
      ::rename(tmp.c_str(), path.c_str()) < 0) {
    // Taken before the unlink, which may set errno anew.
    Error e = sysError("");
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

Error makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts past index 0, so a leading slash gives no empty path: "/a/b" makes "/a",
    // then "/a/b".
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return sysError("mkdir " + path + ": ");
  }
  // EEXIST also comes from a plain file of that name, so the end result is checked.
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return Error("mkdir " + dir + ": not a directory");
  return {};
}

void remove(const std::string& path) {
  ::unlink(path.c_str());
}

bool writeStderr(std::string_view s) {
  return writeAll(STDERR_FILENO, s);
}

Result<AppendFile> AppendFile::open(const std::string& path, int64_t resetAbove) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > resetAbove) ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return sysError("open " + path + ": ");
  return AppendFile(std::move(fd));
}

bool AppendFile::write(std::string_view s) const {
  return writeAll(fd_.get(), s);
}

}  // namespace velora::file
