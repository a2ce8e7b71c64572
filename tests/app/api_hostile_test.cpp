// The loopback API against a hostile program on the same computer: requests under names
// and origins a rebinding page would use, oversized requests, ten thousand connections at
// once and clients that drip their bytes. None of them gets in, and none of them stops the
// page's calls or the measuring that goes on beside the server.
#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "api_fixture.h"
#include "app/http_server.h"
#include "base/net.h"
#ifdef _WIN32
#include "base/wintext.h"
#endif

namespace velora::app::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Threads of this process whose name is name; -1 when the system cannot tell.
int threadsNamed(const std::string& name) {
  int n = 0;
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return -1;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE th = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, te.th32ThreadID);
    if (th == nullptr) continue;
    PWSTR desc = nullptr;
    if (SUCCEEDED(get(th, &desc)) && desc != nullptr) {
      if (win::narrow(desc) == name) ++n;
      LocalFree(desc);
    }
    CloseHandle(th);
  }
  CloseHandle(snap);
#else
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  ::closedir(d);
#endif
  return n;
}

// A connection opened without waiting for it to complete.
int connectNonBlocking(int port) {
  int fd = net::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!net::setNonBlocking(fd)) {
    net::close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 &&
      !net::wouldBlock(net::lastError())) {
    net::close(fd);
    return -1;
  }
  return fd;
}

#ifdef POLLRDHUP
constexpr short kHangUp = POLLRDHUP;
#else
constexpr short kHangUp = 0;
#endif

// Whether the server has ended the connection, from a poll of it for POLLIN | kHangUp.
bool endedByServer(const pollfd& p) {
  if (p.revents & (kHangUp | POLLHUP | POLLERR)) return true;
  if (!(p.revents & POLLIN)) return false;
  // Winsock tells the end as readable: a peek then reads nothing.
  char b;
#ifdef _WIN32
  return ::recv(p.fd, &b, 1, MSG_PEEK) <= 0;
#else
  return ::recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

#ifndef _WIN32
// Raises the soft descriptor limit to at least want (up to the hard limit) for the life of
// the object; the limit reached is what the process may use.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit r = saved_;
    if (r.rlim_cur < want) r.rlim_cur = std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
    now_ = r.rlim_cur;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  int64_t now() const { return static_cast<int64_t>(now_); }

 private:
  rlimit saved_{};
  rlim_t now_ = 0;
};
#else
// Windows has no per-process limit on sockets.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int64_t want) : now_(want) {}
  int64_t now() const { return now_; }

 private:
  int64_t now_;
};
#endif

TEST_F(ApiTest, ARebindingNameOrForeignOriginReachesNothing) {
  startServer();
  const std::string p = std::to_string(port);
  const std::string auth = "Authorization: Bearer " + server->token() + "\r\n";
  // Names a page of another site would reach the server under once its name points here,
  // and other spellings of this computer that are not the page's own address.
  const std::vector<std::string> hosts = {
      "localhost.evil.example:" + p,
      "127.0.0.1.nip.io:" + p,
      "evil.example:" + p,
      "127.0.0.1:" + p + ".evil.example",
      "localhost.:" + p,
      "LOCALHOST:" + p,
      "[::1]:" + p,
      "127.1:" + p,
      "2130706433:" + p,
      "0x7f000001:" + p,
      "127.0.0.2:" + p,
      "0.0.0.0:" + p,
      "127.0.0.1",
      "localhost",
      "127.0.0.1:0" + p,
      "127.0.0.1:" + p + "@evil.example",
      "",
  };
  const std::vector<std::string> origins = {
      "http://localhost.evil.example:" + p,
      "http://127.0.0.1:" + p + ".evil.example",
      "http://127.0.0.1:" + p + "/",
      "http://127.0.0.1",
      "https://localhost:" + p,
      "http://[::1]:" + p,
      "file://",
      "chrome-extension://abcdefghijklmnop",
      "http://127.0.0.1:" + p + ", http://evil.example",
  };
  struct Case {
    std::string name, headers;
  };
  std::vector<Case> cases;
  for (const auto& h : hosts) cases.push_back({"Host " + h, "Host: " + h + "\r\n" + auth});
  for (const auto& o : origins)
    cases.push_back({"Origin " + o, "Host: " + host() + "\r\nOrigin: " + o + "\r\n" + auth});
  // The token anywhere but in its header, or in another spelling, is no token.
  const std::string h = "Host: " + host() + "\r\n";
  std::string upper = server->token();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cases.push_back({"token upper-case", h + "Authorization: Bearer " + upper + "\r\n"});
  cases.push_back({"scheme lower-case", h + "Authorization: bearer " + server->token() + "\r\n"});
  cases.push_back({"token in a cookie", h + "Cookie: token=" + server->token() + "\r\n"});
  cases.push_back({"empty authorization", h + "Authorization:\r\n"});
  cases.push_back({"bearer without token", h + "Authorization: Bearer\r\n"});

  const bool apiOnly[] = {true, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tokenCase = c.name.rfind("Host", 0) != 0 && c.name.rfind("Origin", 0) != 0;
    for (bool api : apiOnly) {
      // Host and Origin guard the page files and downloads as well; the token, the API.
      if (tokenCase && !api) continue;
      for (const std::string& path :
           api ? std::vector<std::string>{"/api/Status"}
               : std::vector<std::string>{"/", "/app.js", "/download/x"}) {
        auto r = request(api ? "POST" : "GET", path, c.headers, api ? "[]" : "");
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.bodyJson(), json({{"error", "forbidden"}})) << path;
      }
    }
  }
  // The token in the address is no token either.
  auto r = request("POST", "/api/Status?token=" + server->token(), h, "[]");
  EXPECT_EQ(r.status, 403);
  // And the page still gets in.
  EXPECT_EQ(callApi("Grade").status, 200);
}

TEST_F(ApiTest, OversizedRequestsAreRefusedBeforeTheirBodyIsRead) {
  startServer();
  const http::Limits shipped;
  std::string lines;
  for (int i = 0; i < 101; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* name;
    std::string head;  // sent alone: the body it announces never comes
    int status;
  } cases[] = {
      {"a body one byte over the limit",
       "POST /api/Grade HTTP/1.1\r\n" + goodHeaders() +
           "Content-Length: " + std::to_string(shipped.maxBody + 1) + "\r\n\r\n",
       413},
      {"a length past 64 bits",
       "POST /api/Grade HTTP/1.1\r\n" + goodHeaders() +
           "Content-Length: 184467440737095516160\r\n\r\n",
       400},
      {"a thousand gigabytes",
       "POST /api/Grade HTTP/1.1\r\n" + goodHeaders() + "Content-Length: 1099511627776\r\n\r\n",
       413},
      {"one header line too many", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n" + lines + "\r\n",
       431},
      {"a head that never ends", "GET / HTTP/1.1\r\nX: " + std::string(shipped.maxHead, 'a'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(port);
    ASSERT_TRUE(cl.send(c.head));
    auto start = SteadyClock::now();
    auto r = cl.read();
    ASSERT_TRUE(r);
    // Answered at once, not after waiting for the body or the deadline.
    EXPECT_LT(SteadyClock::now() - start, 2s);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(cl.closedByPeer());
  }
  // A body of exactly the limit is read and handled.
  std::string body = "[]" + std::string(shipped.maxBody - 2, ' ');
  auto r = request("POST", "/api/Grade", goodHeaders(), body);
  EXPECT_EQ(r.status, 200) << r.body;
}

// Ten thousand connections at once and clients that drip their requests: the page's calls
// are still answered at once, the measuring thread beside the server never waits, and the
// server's threads stay bounded.
TEST_F(ApiTest, AFloodOfConnectionsAndSlowDripsLeavesThePageAndTheMeasuringAlone) {
#ifdef __SANITIZE_THREAD__
  // Every connection is a thread of the server's, and each costs the race detector dearly.
  constexpr int kWanted = 500;
#elif defined(_WIN32)
  // Under Wine every socket call is a round trip to its server process: the flood the
  // ThreadSanitizer run makes.
  constexpr int kWanted = 500;
#else
  constexpr int kWanted = 10'000;
#endif
  constexpr int kDrips = 100;
  // Our own descriptors besides the clients': the store, the server's connections, gtest.
  DescriptorLimit limit(kWanted + kDrips + 512);
  const int flood = static_cast<int>(std::min<int64_t>(kWanted, limit.now() - kDrips - 512));
  if (flood < kWanted)
    std::printf("descriptor limit %lld: %d connections instead of %d\n",
                static_cast<long long>(limit.now()), flood, kWanted);
  ASSERT_GE(flood, 400) << "too few descriptors to flood the server";
  startServer();
  const int maxConns = http::Limits{}.maxConnections;

  // The measuring goes on beside the server: a sample every 10 ms, each one timed.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> worstGapMs{0};
  std::atomic<int> samples{0};
  const int64_t gw = id("gateway");
  std::thread measuring([&] {
    auto last = SteadyClock::now();
    while (!stop) {
      std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(app.st->WritePingAt(fromUnixMs(kNowMs - 1000), gw, 5ms, true));
      ++samples;
      auto now = SteadyClock::now();
      int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (gap > worstGapMs) worstGapMs = gap;
      last = now;
    }
  });

  auto began = SteadyClock::now();
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(flood + kDrips));
  for (int i = 0; i < flood; ++i) {
    int fd = connectNonBlocking(port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << net::errorText(net::lastError());
    fds.push_back(fd);
  }
  // Slow clients behind the flood, each with a request begun and a byte now and then.
  std::vector<int> drips;
  for (int i = 0; i < kDrips; ++i) {
    int fd = connectNonBlocking(port);
    ASSERT_GE(fd, 0);
    drips.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const std::string head =
        "POST /api/Status HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000\r\n\r\n";
    for (size_t at = 0; dripping; at = (at + 1) % head.size()) {
      for (int fd : drips) (void)!net::send(fd, &head[at], 1);
      std::this_thread::sleep_for(50ms);
    }
  });

  // The kernel hands connections over in the order they came: the page's waits behind
  // the flood until the server has taken (and mostly ended) it, which must not take long.
  std::vector<pollfd> watch;
  for (int fd : fds) watch.push_back(net::pollEntry(fd, POLLIN | kHangUp));
  int ended = 0;
  const auto drainBy = SteadyClock::now() + 20s;
  while (ended < flood - 2 * maxConns && SteadyClock::now() < drainBy) {
    std::this_thread::sleep_for(20ms);
    net::poll(watch.data(), watch.size(), 0);
    ended = 0;
    for (const auto& w : watch) ended += endedByServer(w);
  }
  EXPECT_GE(ended, flood - 2 * maxConns) << "the flood was not taken in 20 s";
  const auto drainedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began).count();

  // The page polls while the drips go on and the rest of the flood is still connected:
  // every call answered promptly.
  int64_t slowestCallMs = 0;
  int over = 0;
  for (int i = 0; i < 8; ++i) {
    auto start = SteadyClock::now();
    auto r = callApi(i % 2 ? "Status" : "Grade");
    EXPECT_EQ(r.status, 200) << r.body;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    slowestCallMs = std::max<int64_t>(slowestCallMs, ms);
    if (ms > 1000) ++over;
    int conns = threadsNamed("vl-http-conn");
    if (conns >= 0) {
      EXPECT_LE(conns, 2 * maxConns) << "connection threads";
    }
    std::this_thread::sleep_for(150ms);
  }
  // A loaded two-core machine may be slow once; a page locked out would be slow every time.
  EXPECT_LE(over, 1) << "slowest call " << slowestCallMs << " ms";
  auto page = request("GET", "/", "Host: " + host() + "\r\n");
  EXPECT_EQ(page.status, 200);

  dripping = false;
  dripper.join();
  stop = true;
  measuring.join();
  EXPECT_GT(samples.load(), 50);
  EXPECT_LT(worstGapMs.load(), 1000) << "the measuring thread waited";
  std::printf(
      "%d connections and %d drips: taken in %lld ms, slowest page call %lld ms, "
      "measuring gap %lld ms, %lld ms in all\n",
      flood, kDrips, static_cast<long long>(drainedMs), static_cast<long long>(slowestCallMs),
      static_cast<long long>(worstGapMs.load()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began)
              .count()));
  for (int fd : fds) net::close(fd);
  for (int fd : drips) net::close(fd);
  // Once they are gone the server is back to normal.
  EXPECT_EQ(callApi("Grade").status, 200);
}

// A connection whose request is being handled keeps its place; only connections waiting
// for their client are ended to let a new one in.
TEST(HttpServerSlots, ANewConnectionTakesTheOldestWaitingPlaceNotABusyOne) {
  std::atomic<int> inHandler{0};
  std::atomic<bool> release{false};
  http::Limits limits;
  limits.maxConnections = 3;
  http::Server server(
      [&](const http::Request& req) {
        http::Response r;
        if (req.path == "/slow") {
          ++inHandler;
          while (!release) std::this_thread::sleep_for(5ms);
        }
        r.body = req.path;
        return r;
      },
      limits);
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Whatever fails below, the handlers are let go before the server stops.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } releaseAtEnd{release};
  auto get = [](const std::string& path, bool close) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
  };
  // Two connections busy in the handler, one idle.
  RawClient busy1(*port), busy2(*port);
  ASSERT_TRUE(busy1.send(get("/slow", true)));
  ASSERT_TRUE(busy2.send(get("/slow", true)));
  for (int i = 0; i < 200 && inHandler < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(inHandler.load(), 2);
  RawClient idle(*port);
  std::this_thread::sleep_for(50ms);

  // A fourth is let in in place of the idle one.
  RawClient fresh(*port);
  ASSERT_TRUE(fresh.send(get("/fast", true)));
  auto r = fresh.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  EXPECT_TRUE(idle.closedByPeer());

  // The busy ones were not touched: their answers come once the handler finishes.
  release = true;
  for (RawClient* c : {&busy1, &busy2}) {
    auto b = c->read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "/slow");
  }
  server.stop();
}

}  // namespace
}  // namespace velora::app::testing
