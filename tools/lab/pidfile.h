#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velora::lab {

// Writes this process's id to path, whole or not at all (the lab script takes the file's
// appearance as the sign that the helper is ready).
inline bool writePidFile(const std::string& path) {
  std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return false;
  }
  bool ok = std::fprintf(f, "%d\n", static_cast<int>(getpid())) > 0;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace velora::lab
