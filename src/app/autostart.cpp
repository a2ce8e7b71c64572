#include "app/autostart.h"

#include <optional>

#include "app/app.h"
#include "base/buildinfo.h"
#include "base/file.h"
#include "config/config.h"

namespace velora::app {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> desktopExecArg(std::string_view arg) {
  std::string out = "\"";
  for (size_t i = 0; i < arg.size();) {
    size_t n = utf8Length(arg, i);
    if (n == 0) return Error("the path is not valid UTF-8");
    char c = arg[i];
    if (n > 1) {
      out.append(arg.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      // Quoting escapes them with one backslash; the string escape then doubles that
      // backslash, so a reader that undoes both gets the character back.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          return Error("the path holds a control character");
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> autostartEntry(std::string_view exePath) {
  auto exe = desktopExecArg(exePath);
  if (!exe) return exe.error();
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Version=1.5\n"
             "Name=Velora Monitor\n"
             "Comment=Measures your network connection from the system tray\n"
             "Exec=") +
         *exe + " " + kHiddenFlag +
         "\n"
         "Icon=velora-monitor\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace {

// The Exec value of an entry that starts something at log-in; nullopt for any other text.
std::optional<std::string_view> enabledExec(std::string_view text) {
  bool inEntry = false;
  bool seenGroup = false;
  std::string_view exec;
  bool off = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The main group comes first; a second one of the same name makes the file invalid.
      if (line == "[Desktop Entry]" && seenGroup) return std::nullopt;
      inEntry = line == "[Desktop Entry]";
      if (!seenGroup && !inEntry) return std::nullopt;
      seenGroup = true;
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;  // not a key file
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "Exec") exec = value;
    if (key == "Hidden" && value == "true") off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
  }
  if (exec.empty() || off) return std::nullopt;
  return exec;
}

}  // namespace

bool autostartEntryEnabled(std::string_view text) {
  return enabledExec(text).has_value();
}

std::string autostartEntryProgram(std::string_view text) {
  auto exec = enabledExec(text);
  if (!exec) return "";
  // The string escapes of the entry format first ...
  std::string s;
  for (size_t i = 0; i < exec->size(); ++i) {
    char c = (*exec)[i];
    if (c != '\\' || i + 1 == exec->size()) {
      s += c;
      continue;
    }
    c = (*exec)[++i];
    s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  // ... then the quoting of the first argument, then %% for a percent sign.
  std::string arg;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\' && i + 1 < s.size() &&
          std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos)
        arg += s[++i];
      else if (c == '"')
        quoted = false;
      else
        arg += c;
    } else if (c == ' ' || c == '\t') {
      if (!arg.empty()) break;
    } else if (c == '"') {
      quoted = true;
    } else {
      arg += c;
    }
  }
  std::string out;
  for (size_t i = 0; i < arg.size(); ++i) {
    out += arg[i];
    if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
  }
  return out;
}

std::string runKeyValue(std::string_view exePath) {
  return "\"" + std::string(exePath) + "\" " + kHiddenFlag;
}

std::string askedMarker() {
  auto dir = config::Dir();
  if (!dir) return "";
  return *dir + "/autostart-asked";
}

// ── The page's operations ──

bool App::GetAutostart() {
  return autostartEnabled();
}

Error App::SetAutostart(bool on) {
  return setAutostart(on, updateLayout());
}

bool App::AutostartAsk() {
  // This edition never asks: the switch on the Settings page is the only way in.
  return false;
}

Error App::AutostartAnswer(bool yes) {
  if (yes) {
    if (auto err = setAutostart(true, updateLayout())) return err;
  }
  std::string marker = askedMarker();
  // The answer stands even when the marker cannot be written; at worst the question
  // comes again.
  if (!marker.empty()) (void)file::writePrivate(marker, kAskedMarkerText);
  return {};
}

std::string App::AppVersion() {
  return kVersion;
}

std::string App::Edition() {
  return "desktop";
}

}  // namespace velora::app
