// The data folder's lock on Linux: flock on "agent.lock", which the kernel drops with the
// process's last descriptor of it, whatever ends the process. The descriptor is not
// inherited by the programs the agent starts (the browser's opener, an updated copy of
// itself), so none of them keeps the lock alive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/instance.h"
#include "base/fd.h"
#include "base/file.h"

namespace velora::app {

struct InstanceLock::Handle {
  Fd fd;
};

InstanceLock::InstanceLock(std::string dir) : path_(std::move(dir) + "/agent.lock") {}

InstanceLock::~InstanceLock() = default;

InstanceLock::Outcome InstanceLock::take() {
  if (h_) return Outcome::kHeld;
  Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    err_ = Error("open " + path_ + ": " + std::strerror(errno));
    return Outcome::kFailed;
  }
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Outcome::kOtherCopy;
    err_ = Error("lock " + path_ + ": " + std::strerror(errno));
    return Outcome::kFailed;
  }
  h_ = std::make_unique<Handle>(Handle{std::move(fd)});
  publish("");
  return Outcome::kHeld;
}

RunningCopy InstanceLock::holder() const {
  auto text = file::read(path_);
  if (!text) return {};
  return parseLockFile(*text);
}

void InstanceLock::publish(std::string_view dashboard) {
  if (!h_) return;
  const std::string text = lockFileText(static_cast<long>(::getpid()), dashboard);
  // Written over the old text, then cut to length: a reader never finds it empty.
  if (::pwrite(h_->fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return;
  (void)::ftruncate(h_->fd.get(), static_cast<off_t>(text.size()));
}

}  // namespace velora::app
