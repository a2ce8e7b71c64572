#pragma once

// Whole-file reads and writes, the way the agent needs them; the system calls live in
// file_linux.cpp.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace velora::file {

// The whole content of a file. Files under /proc report size 0, so it is read to the end.
// Errors read "open PATH: …" or "read PATH: …".
Result<std::string> read(const std::string& path);

// Puts body in path whole or not at all (through a temporary beside it, renamed into
// place), readable and writable by the owner only. The error is the system's text alone;
// the caller says which file.
Error writePrivate(const std::string& path, std::string_view body);

// Creates dir and every missing folder above it, each for the owner only (0700); a
// folder already there is kept as it is. Errors read "mkdir PATH: …".
Error makeDirs(const std::string& dir);

// The path of a UTF-8 file name, for std::filesystem: a narrow string would be read in the
// ANSI code page on Windows.
inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Removes path; one that is not there is no error.
void remove(const std::string& path);

// Writes all of s to standard error; false when not every byte went out.
bool writeStderr(std::string_view s);

#ifndef _WIN32
// Writes all of data to a descriptor (a pipe to a child, a file), again after a signal
// interrupts it; false when not every byte went out.
bool writeAll(int fd, std::string_view data);
#endif

// A file held open for appending. Each write is one system write, so lines written by
// several threads never interleave.
class AppendFile {
 public:
  // Opens path, creating it; a file grown beyond resetAbove bytes starts afresh.
  static Result<AppendFile> open(const std::string& path, int64_t resetAbove);
  // False when not every byte went out.
  bool write(std::string_view s) const;

 private:
  explicit AppendFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace velora::file
