#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/process.h"

namespace velora::metrics {
namespace {

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The moment the system started, from /proc/stat's btime.
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  return std::nullopt;
}

}  // namespace

std::optional<ProcessFigures> processFigures() {
  ProcessFigures f;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  f.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);

  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  f.residentBytes = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));

  // Field 22 of /proc/self/stat is the start in clock ticks after boot. The command name
  // (field 2) may hold spaces, so counting starts after its closing parenthesis.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  auto boot = bootTime();
  if (close != std::string::npos && boot) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3 to 21 come first.
    for (int i = 3; i <= 21 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    if (fields >> ticks)
      f.startSeconds =
          *boot + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return f;
}

}  // namespace velora::metrics
