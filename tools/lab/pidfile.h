#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/file.h"

namespace velora::lab {

// Writes this process's id to path, whole or not at all (the lab script takes the file's
// appearance as the sign that the helper is ready).
inline bool writePidFile(const std::string& path) {
  if (auto e = file::writePrivate(path, std::to_string(::getpid()) + "\n")) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), e.text().c_str());
    return false;
  }
  return true;
}

}  // namespace velora::lab
