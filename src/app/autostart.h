#pragma once

// "Start with this computer": an entry that the desktop session runs at log-in, starting
// this program with its window hidden. The texts and rules are portable; the system calls
// that read, write and remove the entry are one per platform (autostart_linux.cpp: an XDG
// autostart file).

#include <string>
#include <string_view>

#include "base/error.h"
#include "update/install.h"

namespace velora::app {

// The flag the log-in start passes, so that the program starts in the tray.
inline constexpr const char* kHiddenFlag = "-hidden";

// The text of the marker written once the user has answered the log-in question.
inline constexpr std::string_view kAskedMarkerText =
    "Asked once whether to start at login; the user's choice rules from here.\n";

// ── Desktop entries (freedesktop Desktop Entry files) ──

// One argument of an Exec line: always inside double quotes, with ", `, $ and \ escaped
// by a backslash, % doubled, and then the string escapes of the entry format applied
// (\ becomes \\, line breaks and tabs \n, \r, \t). So "/a b/$x" is written "/a b/\\$x"
// inside its quotes. An error when the argument holds a character an entry cannot carry
// (another control character, a NUL, or bytes that are not UTF-8).
Result<std::string> desktopExecArg(std::string_view arg);

// The whole autostart entry that starts exePath hidden.
Result<std::string> autostartEntry(std::string_view exePath);

// Whether an entry's text starts something at log-in: a [Desktop Entry] group with a
// non-empty Exec, not switched off by Hidden=true or X-GNOME-Autostart-enabled=false.
// Anything else (an empty or garbled file, another group only) reads as off.
bool autostartEntryEnabled(std::string_view text);

// The program an entry starts: the first argument of its Exec line with the entry's
// escapes and quoting undone; empty when the entry starts nothing at log-in.
std::string autostartEntryProgram(std::string_view text);

// ── The Windows Run-key value ──

// The data of the Run-key value: the path in double quotes, then " -hidden".
std::string runKeyValue(std::string_view exePath);

// ── The platform's part ──

// Where the entry lives; empty when there is no home folder to put it in.
std::string autostartPath();
// Whether the program starts at log-in: an entry that starts a program that is there.
// Any problem reads as off.
bool autostartEnabled();
// Writes the entry for the running program, laid out as l says (on), or removes it (off).
// A per-user install is started through its stable link (~/.local/bin/velora-monitor),
// which each update points at the version in use, never through the version's own
// folder, which the next update removes. Removing an entry that is not there is an
// error, as is any failure to write.
Error setAutostart(bool on, const update::Layout& l);
// The full path of the running program.
Result<std::string> executablePath();

// The marker file in the data folder; empty when the data folder cannot be found.
std::string askedMarker();

}  // namespace velora::app
