/*
 * Writes, checks and removes report files through POSIX calls; TempCopy makes its file under a new
 * name and then fills it through writeDocument, by path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report/document.h"

namespace velora::report {

Error writeDocument(const std::string& path, const std::string& body) {
  // The mode applies only to a file created here. One that exists keeps its own, so a TempCopy
  // stays at the 0600 that mkstemps gave it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      close(fd);
      return Error("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Error("write " + path + ": " + std::strerror(errno));
  return {};
}

bool nonEmptyFile(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

void removeDocument(const std::string& path) {
  unlink(path.c_str());
}

TempCopy::TempCopy(const std::string& dir, const std::string& body) {
  std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/vl-report-XXXXXX.html";
  // The 5 is the length of ".html", which follows the part to be replaced.
  const int fd = mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    err_ = Error("create temporary report: " + std::string(std::strerror(errno)));
    return;
  }
  // Set before the write, so that the destructor removes the file even when the write fails.
  path_ = tmpl;
  close(fd);
  err_ = writeDocument(path_, body);
}

TempCopy::~TempCopy() {
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace velora::report
