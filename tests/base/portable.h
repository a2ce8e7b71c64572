#pragma once

// What the suites need from the system that differs between Linux and Windows: the
// environment, the time zone, fresh temporary folders, a socket's receive timeout.
// Header-only, shared by every suite.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "base/net.h"

namespace velora::test {

inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");  // an empty value removes the variable on Windows
#else
  ::unsetenv(name.c_str());
#endif
}

// Reads TZ again after setEnv changed it.
inline void setTimeZoneFromEnv() {
#ifdef _WIN32
  _tzset();
#else
  ::tzset();
#endif
}

// A receive on the socket gives up after ms milliseconds (SO_RCVTIMEO: a timeval on Linux,
// milliseconds as a DWORD on Windows).
inline void setReceiveTimeout(int fd, int ms) {
#ifdef _WIN32
  DWORD v = static_cast<DWORD>(ms);
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v),
               sizeof v);
#else
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// A new, empty folder under the system's temporary folder, named prefix-XXXXXX; empty
// when none could be made. The caller removes it (std::filesystem::remove_all).
inline std::string makeTempDir(const std::string& prefix) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix + "-";
    for (int i = 0; i < 6; ++i) name += kChars[gen() % (sizeof kChars - 1)];
    const auto dir = base / name;
    if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
  }
  return {};
}

}  // namespace velora::test
