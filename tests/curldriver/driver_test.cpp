#include "curldriver/driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fd.h"
#include "base/net.h"

namespace velora::curldriver {
namespace {

// A loopback port whose connections the kernel completes and nobody answers: a request
// to it waits until its context ends.
struct Silent {
  Fd fd{net::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 8) != 0)
      return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

struct Handles {
  Multi multi{curl_multi_init()};
  Easy easy{curl_easy_init()};
  explicit Handles(int port) {
    globalInit();
    curl_easy_setopt(easy.get(), CURLOPT_URL,
                     ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20'000L);
  }
};

TEST(Perform, CancellationEndsTheWaitAtOnce) {
  // curl's own wait lasts up to a second between timers; the context's end wakes it.
  Silent s;
  ASSERT_NE(s.port, 0);
  Handles h(s.port);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto run = perform(h.multi.get(), h.easy.get(), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(run.ended, Ended::Cancelled);
  EXPECT_LT(took, 800ms);
  // The handle has left the multi handle: it can run again.
  auto again = perform(h.multi.get(), h.easy.get(), ctx);
  EXPECT_EQ(again.ended, Ended::Cancelled) << "an ended context starts nothing";
}

TEST(Perform, FinishedTransferCarriesCurlsResult) {
  Silent s;
  ASSERT_NE(s.port, 0);
  Handles h(s.port);
  curl_easy_setopt(h.easy.get(), CURLOPT_TIMEOUT_MS, 200L);
  auto run = perform(h.multi.get(), h.easy.get(), Context::background());
  EXPECT_EQ(run.ended, Ended::Finished);
  EXPECT_EQ(run.result, CURLE_OPERATION_TIMEDOUT);
}

TEST(Append, BuildsAList) {
  Slist l;
  l = append(std::move(l), "A: 1");
  l = append(std::move(l), "B: 2");
  ASSERT_TRUE(l);
  EXPECT_STREQ(l->data, "A: 1");
  ASSERT_NE(l->next, nullptr);
  EXPECT_STREQ(l->next->data, "B: 2");
}

}  // namespace
}  // namespace velora::curldriver
