#pragma once

// Collects the log lines written while it lives, without their date and time and final
// newline, from any thread; the sinks in place before it come back when it ends.
//
//   velora::testing::LogCapture log;
//   ...
//   EXPECT_EQ(log.count("gateway: found 192.168.1.1"), 1);

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace velora::testing {

class LogCapture {
 public:
  // echo: also copy each line to standard output, for tests whose output a parent reads.
  explicit LogCapture(bool echo = false) {
    prev_ = log::setSinks({[this, echo](std::string_view line) {
      if (echo) std::cout << line << std::flush;
      // "2006/01/02 15:04:05 message\n"
      auto sp = line.find(' ', line.find(' ') + 1);
      std::string s(line.substr(sp == std::string_view::npos ? 0 : sp + 1));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(s));
    }});
  }
  ~LogCapture() { log::setSinks(std::move(prev_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // Lines equal to text.
  int count(const std::string& text) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  // Lines that start with prefix.
  int countStartingWith(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<log::Sink> prev_;
};

}  // namespace velora::testing
