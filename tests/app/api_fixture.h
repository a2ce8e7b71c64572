#pragma once

// Shared by the API tests: an App over a fresh store on a manual clock, the page's
// server on loopback, and a raw HTTP client that can send any header a browser (or an
// attacker's page) would.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../base/portable.h"
#include "app/api_server.h"
#include "app/app.h"
#include "base/clock.h"
#include "base/net.h"
#include "scheduler/state.h"
#include "store/store.h"

namespace velora::app::testing {

using nlohmann::json;

class TempDir {
 public:
  TempDir() : path_(test::makeTempDir("velora-api")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  json bodyJson() const { return json::parse(body, nullptr, false); }
  bool hasHeader(const std::string& n) const { return headers.count(n) > 0; }
};

// One connection to 127.0.0.1:port; the request is sent exactly as given.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = net::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    test::setReceiveTimeout(fd_, 5000);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { net::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& raw) {
    return net::send(fd_, raw.data(), raw.size()) == net::ssize_t(raw.size());
  }

  // Reads one answer with a Content-Length body; nothing when the peer closed first.
  std::optional<HttpReply> read() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    auto end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    HttpReply r;
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = next;
    }
    if (r.headers.count("content-length")) {
      size_t n = std::stoul(r.headers["content-length"]);
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return r;
  }

  // Reads a streamed body until it holds text or the peer closes; what was read.
  std::string readUntil(const std::string& text) {
    while (buf_.find(text) == std::string::npos)
      if (!fill()) break;
    return buf_;
  }
  // True when the peer closed the connection (within the receive timeout).
  bool closedByPeer() {
    char b[4096];
    for (;;) {
      net::ssize_t n = net::recv(fd_, b, sizeof b);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  bool fill() {
    char b[8192];
    net::ssize_t n = net::recv(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// An App with its store and scheduler state on one manual clock, as the page's operations
// see it, and (on request) the page's server in front of it.
class ApiTest : public ::testing::Test {
 protected:
  // Saturday 2026-01-03 14:00:00 UTC: the local zone is UTC for every test here.
  static constexpr int64_t kNowMs = 1767448800000;

  void SetUp() override {
    test::setEnv("TZ", "UTC");
    test::setTimeZoneFromEnv();
    clock.set(fromUnixMs(kNowMs - 3'600'000));
    state = std::make_unique<scheduler::State>(clock);
    // Started an hour ago: windows are not clamped and warm-up is over.
    state->MarkStarted();
    clock.set(fromUnixMs(kNowMs));
    auto st = store::Store::Open(dir.path() + "/agent.db", clock);
    ASSERT_TRUE(st) << st.error().text();
    app.st = *st;
    app.page.state = state.get();
    app.page.viaVPN = [] { return false; };
    app.page.ipFamily = [this] { return family; };
  }
  void TearDown() override {
    if (server) server->stop();
    if (app.st) (void)app.st->Close();
  }

  void startServer() {
    server = std::make_unique<ApiServer>(routeTable(app), builtInAssets());
    ASSERT_FALSE(server->start());
    port = server->port();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request on a new connection; extra is a block of header lines, each ending in CRLF.
  HttpReply request(const std::string& method, const std::string& path, const std::string& extra,
                    const std::string& body = "") {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    std::string raw = method + " " + path + " HTTP/1.1\r\n" + extra;
    if (!body.empty() || method == "POST")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    c.send(raw);
    auto r = c.read();
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpReply{});
  }
  std::string goodHeaders() const {
    return "Host: " + host() + "\r\nAuthorization: Bearer " + server->token() + "\r\n";
  }
  HttpReply callApi(const std::string& method, const json& args = json::array()) {
    return request("POST", "/api/" + method, goodHeaders() + "Content-Type: application/json\r\n",
                   args.dump());
  }

  // Sets the clock, runs fn (a write stamped with that time), and puts the clock back.
  template <class F>
  void at(int64_t ms, F fn) {
    clock.set(fromUnixMs(ms));
    fn();
    clock.set(fromUnixMs(kNowMs));
  }
  int64_t id(const std::string& kind, const std::string& addr = "192.0.2.1") {
    auto r = app.st->TargetID(kind, addr);
    EXPECT_TRUE(r);
    return r.valueOr(0);
  }
  // n pings of one kind, one a second ending just before now; every lossEvery-th lost.
  void pings(const std::string& kind, int n, Duration rtt, int lossEvery = 0) {
    int64_t t = id(kind);
    for (int i = 0; i < n; ++i) {
      bool ok = lossEvery == 0 || (i % lossEvery) != 0;
      ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(kNowMs - 1000 * (n - i)), t, rtt, ok));
    }
  }

  TempDir dir;
  ManualClock clock;
  std::unique_ptr<scheduler::State> state;
  App app;
  int family = 4;
  std::unique_ptr<ApiServer> server;
  int port = 0;
};

}  // namespace velora::app::testing
