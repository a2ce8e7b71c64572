/*
 * Picks the data folder from the first variable that is set and not empty, and creates it through
 * file::makeDirs before returning it. Nothing is cached, so a changed environment takes effect on
 * the next call.
 */
#include "config/config.h"

#include <cstdlib>

#include "base/file.h"

namespace velora::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<std::string> Dir() {
  std::string dir = env("VL_DATA_DIR");
  if (dir.empty()) {
    std::string base = env("XDG_DATA_HOME");
    if (base.empty()) {
      std::string home = env("HOME");
      if (home.empty()) return Error("config: neither $XDG_DATA_HOME nor $HOME is defined");
      base = home + "/.local/share";
    }
    dir = base + "/velora";
  }
  // A folder that cannot be made is returned as the error, not as a path.
  if (auto err = file::makeDirs(dir)) return err;
  return dir;
}

std::string TempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

}  // namespace velora::config
