/*
 * Gives the shared socket calls their Linux form, mostly by passing the arguments straight to the
 * system call with the flags callers should not have to remember. A failure leaves its cause in
 * errno, so lastError() has to be read before another call overwrites it.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/net.h"

namespace velora::net {

void start() {}

int socket(int family, int type, int protocol) {
  // Set by the creating call itself, so a fork and exec on another thread cannot come in between
  // and inherit the socket.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int accept(int listenFd) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of flags, so the present ones are read first and kept.
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void close(int fd) {
  if (fd >= 0) ::close(fd);
}

void shutdown(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

bool reuseListenAddress(int fd) {
  return setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

int lastError() {
  return errno;
}

std::string errorText(int code) {
  return std::strerror(code);
}

bool wouldBlock(int code) {
  // A TCP connect under way reports EINPROGRESS, where reads and writes report EAGAIN.
  return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}

bool interrupted(int code) {
  return code == EINTR;
}

bool connectionRefused(int code) {
  return code == ECONNREFUSED;
}

bool timedOut(int code) {
  return code == ETIMEDOUT;
}

bool outOfDescriptors(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

int poll(pollfd* fds, size_t n, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}

ssize_t send(int fd, const void* data, size_t len) {
  // Without the flag, writing to a connection the peer has closed raises SIGPIPE, which ends the
  // process by default; with it the call fails with EPIPE.
  return ::send(fd, data, len, MSG_NOSIGNAL);
}

ssize_t recv(int fd, void* buf, size_t len) {
  return ::recv(fd, buf, len, 0);
}

ssize_t sendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLen) {
  return ::sendto(fd, data, len, MSG_NOSIGNAL, to, toLen);
}

ssize_t recvFrom(int fd, void* buf, size_t len, sockaddr* from, socklen_t* fromLen) {
  return ::recvfrom(fd, buf, len, 0, from, fromLen);
}

bool setInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace velora::net

namespace velora {

void closeFd(int fd) {
  ::close(fd);
}

}  // namespace velora
