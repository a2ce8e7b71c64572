/*
 * Carries the start-up settings between processes as one line of JSON, and gives a started process
 * its log sink and the path of a neighbouring program. startLineText writes origin and token as
 * separate fields. readStartLine joins them into a dashboard URL, and the line counts only if that
 * URL yields an endpoint.
 */
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/desktop.h"

namespace velora::desktop {
namespace {

constexpr size_t kMaxStartLine = 64 * 1024;
constexpr long long kLogResetBytes = 5 * 1024 * 1024;

}  // namespace

std::optional<StartLine> readStartLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The end of input before a newline lands here too, so a line cut short is never parsed.
    if (n <= 0) return std::nullopt;
    if (c == '\n') break;
    line += c;
    // The newline is not counted: 65536 bytes pass, one more is refused.
    if (line.size() > kMaxStartLine) return std::nullopt;
  }
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  StartLine s;
  s.origin = j.value("origin", std::string());
  auto ep = apiclient::fromDashboardURL(s.origin + "/#token=" + j.value("token", std::string()));
  if (!ep) return std::nullopt;
  s.agent = *ep;
  s.log = validUtf8(j.value("log", std::string()), 4096);
  if (j.contains("show") && j["show"].is_string())
    s.show = validUtf8(j["show"].get<std::string>(), 64);
  return s;
}

std::string startLineText(const StartLine& s) {
  nlohmann::json j{{"origin", s.origin}, {"token", s.agent.token}, {"log", s.log}};
  if (s.show) j["show"] = *s.show;
  return dumpJSON(j) + "\n";
}

void logTo(const std::string& path) {
  if (!path.empty()) {
    if (auto f = file::AppendFile::open(path, kLogResetBytes)) {
      // Copies of the sink share this one open file, which closes with the last of them.
      auto out = std::make_shared<file::AppendFile>(std::move(*f));
      log::setSinks({[out](std::string_view line) { out->write(line); }});
      return;
    }
  }
  log::setSinks({[](std::string_view line) { file::writeStderr(line); }});
}

std::string siblingProgram(const std::string& name) {
  std::error_code ec;
  // The link names the running binary itself, so a launch through a symlink still finds its
  // neighbours.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ((ec ? std::filesystem::path("/usr/bin") : self.parent_path()) / name).string();
}

}  // namespace velora::desktop
