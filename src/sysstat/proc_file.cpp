/*
 * Reads a file into a string in 4096-byte chunks until nothing more comes, without asking for its
 * size.
 */
#include "sysstat/proc_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velora::sysstat {

Result<std::string> readProcFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread returns 0 at the end and on failure alike; without this check a partial text would pass
  // as complete.
  if (std::ferror(f.get())) return Error("read " + path + ": " + std::strerror(errno));
  return text;
}

}  // namespace velora::sysstat
