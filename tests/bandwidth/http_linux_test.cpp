#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "../base/callback_gate.h"
#include "bandwidth/http.h"
#include "base/fd.h"
#include "testserver/net.h"

// libcurl is not built with the sanitizers, so its reads of a freed handle go unseen. This
// binary stands in front of three of its functions to keep a ledger of the multi handles
// that were cleaned up, and counts (without passing them on) wake-ups sent to one of them.
namespace {

std::mutex ledgerMu;
std::set<CURLM*> cleanedUp;
std::atomic<int> wakeupsOfFreedHandles{0};

template <class Fn>
Fn libcurls(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" CURLM* curl_multi_init() {
  static auto real = libcurls<CURLM* (*)()>("curl_multi_init");
  CURLM* m = real();
  std::lock_guard lk(ledgerMu);
  cleanedUp.erase(m);
  return m;
}

extern "C" CURLMcode curl_multi_cleanup(CURLM* m) {
  static auto real = libcurls<CURLMcode (*)(CURLM*)>("curl_multi_cleanup");
  {
    std::lock_guard lk(ledgerMu);
    cleanedUp.insert(m);
  }
  return real(m);
}

extern "C" CURLMcode curl_multi_wakeup(CURLM* m) {
  static auto real = libcurls<CURLMcode (*)(CURLM*)>("curl_multi_wakeup");
  {
    std::lock_guard lk(ledgerMu);
    if (cleanedUp.count(m)) {
      ++wakeupsOfFreedHandles;
      return CURLM_BAD_HANDLE;
    }
  }
  return real(m);
}

namespace velora::bandwidth {
namespace {

// A request is cancelled and its client torn down while the cancelling thread is still
// calling the context's callbacks: the request's own wake-up callback, which comes after
// the held one, must never reach a client that is gone.
TEST(Client, TornDownWhileItsCancellationIsCallingBack) {
  // Accepts connections (the kernel completes them) and never answers, so the request
  // waits in its TLS handshake until the context ends.
  auto bound = testserver::bindSocket("127.0.0.1", 0, SOCK_STREAM);
  ASSERT_TRUE(bound);
  Fd listener(*bound);
  std::string port = std::to_string(testserver::boundPort(listener.get()));

  for (int round = 0; round < 3; ++round) {
    auto [ctx, cancel] = withCancel(Context::background());
    velora::testing::CallbackGate gate;
    auto hold = ctx.onDone([&] { gate.pass(); });
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    auto client = std::make_unique<Client>(Region{"t", "localhost:" + port, "127.0.0.1:" + port});
    Request req;
    req.path = "/agent/v1/ping";
    auto r = client->Do(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Get \"https://localhost:" + port + "/agent/v1/ping\": context canceled");
    client.reset();
    gate.release();
    canceller.join();
  }
  EXPECT_EQ(wakeupsOfFreedHandles.load(), 0) << "a callback woke a client that was gone";
}

}  // namespace
}  // namespace velora::bandwidth
