#pragma once

// The socket calls every platform shares: the system's socket headers, and the few calls
// whose names, flags or error reporting differ between BSD sockets and Winsock. A socket
// is an int on both: Winsock's SOCKET values are kernel handles, which keep to 32 bits.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string>

namespace velora::net {

#ifdef _WIN32
using ssize_t = long long;
#else
using ssize_t = ::ssize_t;
#endif

// Starts Winsock once per process, for callers that use it before any socket (the system
// resolver, c-ares); nothing on Linux. socket() calls it itself.
void start();

// A new socket that programs the agent starts do not inherit; -1 on failure, and
// lastError() says why.
int socket(int family, int type, int protocol);
// Takes one connection from a listening socket; the new socket is not inherited either.
// -1 on failure, and lastError() says why.
int accept(int listenFd);
bool setNonBlocking(int fd);
void close(int fd);
// Ends both directions of a connection: the peer sees the end, and a wait on it here
// returns.
void shutdown(int fd);
// A listening socket that may be bound again at once after a restart, while connections
// of the previous run linger. On Windows the port is also kept from any other program
// (SO_EXCLUSIVEADDRUSE: Winsock's SO_REUSEADDR would let one bind over it).
bool reuseListenAddress(int fd);

// The failure of the last socket call on this thread (errno, or WSAGetLastError()).
int lastError();
// The system's text for such a code.
std::string errorText(int code);
// A non-blocking call that would have waited (a connect under way counts).
bool wouldBlock(int code);
bool interrupted(int code);
// The codes the callers tell apart.
bool connectionRefused(int code);
bool timedOut(int code);
// The process (or the system) has no descriptor, socket or buffer left for a new one.
bool outOfDescriptors(int code);

// poll() on Linux, WSAPoll() on Windows: the same pollfd, POLLIN and POLLOUT.
int poll(pollfd* fds, size_t n, int timeoutMs);
// The pollfd for a socket (Winsock's holds a SOCKET rather than an int).
inline pollfd pollEntry(int fd, short events) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = events;
  return p;
}
// send without SIGPIPE, recv, and the datagram forms.
ssize_t send(int fd, const void* data, size_t len);
ssize_t recv(int fd, void* buf, size_t len);
ssize_t sendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLen);
ssize_t recvFrom(int fd, void* buf, size_t len, sockaddr* from, socklen_t* fromLen);
// setsockopt with an int value.
bool setInt(int fd, int level, int name, int value);

}  // namespace velora::net
