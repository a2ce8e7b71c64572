#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "update/archive.h"

namespace velora::update {
namespace {

constexpr size_t kMaxPath = 4096;

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// Why a path may not be unpacked, or empty when it may.
std::string badPath(std::string_view p) {
  if (p.empty()) return "an empty path";
  if (p.front() == '/') return "an absolute path";
  if (p.find('\0') != std::string_view::npos) return "a NUL in its path";
  for (auto c : components(p)) {
    if (c.empty() || c == ".") return "an empty or \".\" path component";
    if (c == "..") return "\"..\" in its path";
  }
  return "";
}

// Whether a link's target stays inside the folder. Only downward targets are taken: a
// target with ".." could climb out through another link of the same archive (a link "d"
// to "." makes "d/d/.." the folder above), which no reading of the text alone can rule
// out.
bool linkStaysInside(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return false;
  for (auto c : components(target))
    if (c == "..") return false;
  return true;
}

std::string sysErr(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Opens (creating when missing) each folder of comps below root, never following a link.
Result<Fd> openParent(int root, const std::vector<std::string_view>& comps,
                      const std::string& path) {
  Fd cur(::dup(root));
  if (!cur) return Error(sysErr("archive: " + path));
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    std::string c(comps[i]);
    if (::mkdirat(cur.get(), c.c_str(), 0755) != 0 && errno != EEXIST)
      return Error(sysErr("archive: " + path));
    Fd next(::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Error(sysErr("archive: " + path));
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

Error unpackArchive(std::string_view bytes, const std::string& dir) {
  auto entries = readArchive(bytes);
  if (!entries) return entries.error();
  // Every entry is judged before the first byte is written.
  for (const auto& e : *entries) {
    if (e.path.size() > kMaxPath) return Error("archive: a path longer than 4096 bytes");
    if (auto why = badPath(e.path); !why.empty())
      return Error("archive: refusing " + why + " (" + e.path + ")");
    if (e.type != 'd' && e.type != 'f' && e.type != 'l')
      return Error("archive: refusing " + e.path + ": not a file, folder or link");
    if (e.type == 'l' && !linkStaysInside(e.data))
      return Error("archive: refusing link " + e.path + " pointing out of its folder");
  }
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return Error(sysErr("archive: open " + dir));
  for (const auto& e : *entries) {
    auto comps = components(e.path);
    auto parent = openParent(root.get(), comps, e.path);
    if (!parent) return parent.error();
    std::string name(comps.back());
    if (e.type == 'd') {
      if (::mkdirat(parent->get(), name.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST ||
            ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return Error(sysErr("archive: " + e.path));
      }
    } else if (e.type == 'l') {
      if (::symlinkat(e.data.c_str(), parent->get(), name.c_str()) != 0)
        return Error(sysErr("archive: " + e.path));
    } else {
      mode_t mode = e.mode & 0755;
      Fd f(::openat(parent->get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!f) return Error(sysErr("archive: " + e.path));
      for (size_t off = 0; off < e.data.size();) {
        ssize_t w = ::write(f.get(), e.data.data() + off, e.data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Error(sysErr("archive: write " + e.path));
        off += static_cast<size_t>(w);
      }
      // The umask may have taken bits the archive asks for.
      if (::fchmod(f.get(), mode) != 0) return Error(sysErr("archive: " + e.path));
      if (::close(f.release()) != 0) return Error(sysErr("archive: close " + e.path));
    }
  }
  return {};
}

}  // namespace velora::update
