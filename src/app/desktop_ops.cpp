// The window's operations of App: bringing the window forward, notifications' clicks,
// a second launch (and the restart into an updated executable), the maker's help pages
// in the browser, the clipboard and the one-line description of this installation.
#include "app/desktop_ops.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "app/api_routes.h"
#include "app/app.h"
#include "app/autostart.h"
#include "base/buildinfo.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "scheduler/udp_runner.h"

namespace velora::app {
namespace {

// The character goes in as unsigned char because std::tolower is undefined for negative values,
// which plain char can hold for bytes above 0x7F.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Each percent sign must be followed by two hex digits. In "%41" the index i + 2 is 2, inside the
// size of 3, so it passes; "%4" ends too early and fails.
bool validEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

// When the file was last written; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modifiedTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(file::fsPath(path), ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch and tick than the system clock, so the time is converted
  // first and then cut to the system clock's precision.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
}

// Writes local time with its offset from UTC, or "Z" when the offset is zero.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{}, utc{};
  localtime_r(&tt, &local);
  gmtime_r(&tt, &utc);
  // The zone's offset: the same instant read as local and as UTC time (strftime's %z is
  // the zone's name on Windows).
  auto seconds = [](const std::tm& tm) {
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0, while the calendar types take the real numbers.
    const sys_days date = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                          day(static_cast<unsigned>(tm.tm_mday));
    return date.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600 + tm.tm_min * 60 +
           tm.tm_sec;
  };
  // Whole dates take part, so an offset that crosses midnight comes out right: local 01:30 on the
  // 2nd against 20:00 UTC on the 1st is 91800 - 72000 = 19800 seconds, written "+05:30".
  const long long offset = seconds(local) - seconds(utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  if (offset == 0) return std::string(buf) + "Z";
  // The sign is dropped before dividing, so neither part turns negative: -12600 seconds gives 210
  // minutes and prints "-03:30".
  const long long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", buf, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

// Accepts only an https address whose authority equals domain exactly, so a port or different
// letter case in the host is refused. The scheme may be in any case and is rewritten in lower
// case; the remainder is returned unchanged.
Result<std::string> ourURL(const std::string& text, const std::string& domain) {
  auto refuse = [&] { return Error("refusing to open " + quote(text)); };
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') return refuse();
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return refuse();
  if (!validEscapes(text)) return refuse();
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || lower(text.substr(0, kScheme.size())) != kScheme)
    return refuse();
  std::string rest = text.substr(kScheme.size());
  // The authority ends at the first slash, question mark or hash; with none of them, find_first_of
  // gives npos and the whole rest is taken.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return refuse();
  if (authority != domain) return refuse();
  return "https://" + rest;
}

bool launchedFromNotification(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return lower(a).starts_with("velora-monitor:"); });
}

// Prefers PRETTY_NAME, then NAME, then plain "Linux", whatever order the lines come in; if a key
// is repeated, its last line wins. An empty kernel leaves out the kernel part.
std::string osVersionFrom(const std::string& osRelease, const std::string& kernel) {
  std::string pretty, name;
  size_t pos = 0;
  while (pos < osRelease.size()) {
    size_t end = osRelease.find('\n', pos);
    if (end == std::string::npos) end = osRelease.size();
    std::string line = osRelease.substr(pos, end - pos);
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Only a matching pair of quotes is stripped. The length check keeps a value that is one
    // single quote mark from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
  }
  std::string system = !pretty.empty() ? pretty : !name.empty() ? name : "Linux";
  if (!kernel.empty()) system += ", kernel " + kernel;
  return system;
}

// Windows 11 still reports version 10.0, so the build number tells them apart: "10.0.22631" gives
// "Windows 11 (build 22631)", and "10.0.19045" gives Windows 10. The length test runs before
// std::stol, which therefore sees at most five digits and cannot overflow.
std::string windowsVersionFrom(const std::string& verOutput) {
  static const std::regex kBuild(R"(10\.0\.(\d+))");
  std::smatch m;
  if (!std::regex_search(verOutput, m, kBuild)) return "Windows";
  const std::string build = m[1].str();
  // A build number too long for a number is a Windows 11 one all the same.
  const bool eleven = build.size() > 5 || std::stol(build) >= 22000;
  return std::string(eleven ? "Windows 11" : "Windows 10") + " (build " + build + ")";
}

std::string windowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Holds the length of the current run of backslashes, which cannot be written until the
  // character after it is known.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, every backslash is doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += windowsArg(a);
  }
  return line;
}

std::string archLabel(const std::string& os, const std::string& arch) {
  static const struct {
    const char *os, *arch, *label;
  } kLabels[] = {
      {"windows", "amd64", "x64"},  {"windows", "arm64", "ARM64"},
      {"linux", "amd64", "x86_64"}, {"linux", "arm64", "aarch64"},
      {"darwin", "amd64", "Intel"}, {"darwin", "arm64", "Apple silicon"},
  };
  for (const auto& l : kLabels)
    if (os == l.os && arch == l.arch) return l.label;
  // A pair outside the table keeps its raw architecture name.
  return arch;
}

std::string appDetailsLine(const std::string& system, const std::string& label,
                           const std::string& region) {
  std::string upper = region;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "Velora Monitor " + std::string(kVersion) + " · " + system + " (" + label +
         ") · test server " + upper;
}

void App::ShowWindow() {
  shell()->showWindow("");
}

void App::ShowHelp() {
  // When showWindow reports that it did not take the page name, navigate moves the page there
  // instead.
  startTask("vl-show-help", [this] {
    if (!shell()->showWindow("help")) navigate("help");
  });
}

void App::openFromNotification() {
  startTask("vl-show-overview", [this] {
    log::line("notify: opened from a notification");
    if (!shell()->showWindow("overview")) navigate("overview");
  });
}

// A file whose identity cannot be read counts as not replaced, so a passing failure does not cause
// a restart.
bool programReplaced(const FileIdentity& running, const std::string& path) {
  auto now = fileIdentity(path);
  return now && *now != running;
}

void App::onSecondInstance(const std::vector<std::string>& args, const std::string&) {
  // A package keeps the file times it recorded, so the program's identity says whether
  // an update put another file in its place, not its modification time.
  auto exe = executablePath();
  auto running = runningProgramIdentity();
  if (exe && running && programReplaced(*running, *exe)) {
    auto modified = modifiedTime(*exe);
    logf("upgrade detected on disk ({}) — restarting into new binary",
         modified ? rfc3339(*modified) : *exe);
    // The new copy waits 2.5 s for this one to let go of the single-instance name.
    if (auto err = startDetached({*exe, "--relaunch-wait"}); !err) {
      // This instance asks to quit only after the new copy has started; if the start fails, it
      // keeps running and handles the launch below.
      shell()->requestQuit();
      return;
    } else {
      logf("upgrade: could not start {}: {}", *exe, err.text());
    }
  }
  // Reached when the program is unchanged, when its identity could not be compared, or when the
  // new copy failed to start, so the launch still brings up this instance.
  if (launchedFromNotification(args))
    openFromNotification();
  else
    ShowWindow();
}

Error App::OpenURL(const std::string& text) {
  auto url = ourURL(text);
  if (!url) {
    logf("help: {}", url.error().text());
    return refused(url.error().text());
  }
  // A browser hook set on the page takes precedence over the system's browser. Both get the
  // checked address from ourURL, not the caller's text.
  if (page.openInBrowser) return page.openInBrowser(*url);
  return openInBrowser(*url);
}

bool App::CopyText(const std::string& text) {
  return shell()->copyToClipboard(text);
}

std::string App::AppDetails() {
  std::string region = scheduler::udpTargetNow(stateOf(page)).region;
  // With no region on the current UDP target, the line falls back to the slug of the current
  // region.
  if (region.empty()) region = currentRegion().Slug;
  return appDetailsLine(osVersion(), archLabel(kOS, kArch), region);
}

bool App::CopyAppDetails() {
  return CopyText(AppDetails());
}

}  // namespace velora::app
