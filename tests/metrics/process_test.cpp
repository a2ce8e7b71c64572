#include "metrics/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace velora::metrics {
namespace {

TEST(MetricsProcess, FiguresOfThisProcess) {
  // Some processor time to count.
  volatile double x = 0;
  for (int i = 0; i < 2'000'000; ++i) x = x + i * 0.5;
  auto f = processFigures();
  ASSERT_TRUE(f);
  EXPECT_GT(f->cpuSeconds, 0);
  EXPECT_GT(f->residentBytes, 1 << 20);
  const double now = static_cast<double>(std::time(nullptr));
  // Started within the last hour, and not in the future (ticks round down).
  EXPECT_LE(f->startSeconds, now + 1);
  EXPECT_GT(f->startSeconds, now - 3600);

  Writer w;
  writeProcess(w);
  const std::string text = w.take();
  for (const char* line : {"# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ",
                           "# TYPE process_resident_memory_bytes gauge\n",
                           "# TYPE process_start_time_seconds gauge\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace velora::metrics
