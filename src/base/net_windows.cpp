/*
 * Maps the shared socket calls onto Winsock, turning int descriptors into SOCKET values on the way
 * in and INVALID_SOCKET into -1 on the way out. Winsock reports its errors apart from errno, so
 * lastError() and the code tests work with WSA values. It also has to be started before its first
 * use; socket() sees to that, and a caller holding a descriptor from it can go on to the other
 * calls directly.
 */
#include <mutex>

#include "base/net.h"
#include "base/text.h"
#include "base/wintext.h"

namespace velora::net {
void start() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so none goes on to create a
  // socket before the startup has run.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int socket(int family, int type, int protocol) {
  start();
  // WSASocketW can refuse inheritance at creation, which plain socket() cannot; in return the
  // overlapped attribute, which socket() sets by itself, has to be asked for.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  return static_cast<int>(s);
}

int accept(int listenFd) {
  SOCKET s = ::accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // accept has no flag for it: the new handle is made non-inheritable here.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

bool setNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) == 0;
}

void close(int fd) {
  if (fd >= 0) ::closesocket(static_cast<SOCKET>(fd));
}

void shutdown(int fd) {
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
}

bool reuseListenAddress(int fd) {
  return setInt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

int lastError() {
  return ::WSAGetLastError();
}

std::string errorText(int code) {
  return win::errorText(static_cast<unsigned long>(code));
}

bool wouldBlock(int code) {
  // Unlike on Linux, a non-blocking connect under way reports WSAEWOULDBLOCK, the same code as a
  // read or write that would wait.
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

bool interrupted(int code) {
  return code == WSAEINTR;
}

bool connectionRefused(int code) {
  return code == WSAECONNREFUSED;
}

bool timedOut(int code) {
  return code == WSAETIMEDOUT;
}

bool outOfDescriptors(int code) {
  return code == WSAEMFILE || code == WSAENOBUFS;
}

int poll(pollfd* fds, size_t n, int timeoutMs) {
  // WSAPoll takes no descriptor it does not know: -1 entries (skipped by poll) are kept
  // out by the callers.
  return ::WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}

ssize_t send(int fd, const void* data, size_t len) {
  // Windows has no SIGPIPE, so no flag is needed to hold it back.
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(len), 0);
}

ssize_t recv(int fd, void* buf, size_t len) {
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0);
}

ssize_t sendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLen) {
  return ::sendto(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(len), 0,
                  to, toLen);
}

ssize_t recvFrom(int fd, void* buf, size_t len, sockaddr* from, socklen_t* fromLen) {
  return ::recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0,
                    from, fromLen);
}

bool setInt(int fd, int level, int name, int value) {
  return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

}  // namespace velora::net

namespace velora {

// Fd holds sockets, and the few file handles the agent keeps open (AppendFile).
void closeFd(int fd) {
  // A file handle makes closesocket fail with WSAENOTSOCK, and only that code leads to
  // CloseHandle; after any other failure the value is left alone.
  if (::closesocket(static_cast<SOCKET>(fd)) != 0 && ::WSAGetLastError() == WSAENOTSOCK)
    ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)));
}

}  // namespace velora
