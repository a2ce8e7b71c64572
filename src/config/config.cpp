/*
 * Finds the data and temporary folders from the environment, where an empty variable counts as
 * unset. The data folder is created on each call before its path is returned, so a caller gets
 * either a usable directory path or an error.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace velora::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// mkdir -p with mode 0700 for every folder it creates.
Error makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" when find
    // returns npos and ends the loop.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Error("mkdir " + path + ": " + std::strerror(errno));
  }
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return Error("mkdir " + dir + ": not a directory");
  return {};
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
  if (auto err = makeDirs(dir)) return err;
  return dir;
}

std::string TempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

}  // namespace velora::config
