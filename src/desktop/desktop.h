#pragma once

// What the desktop's two programs share: the shell (velora-monitor-shell: the tray, the
// notifications, dialogs and the clipboard) and the window (velora-monitor-window: the
// dashboard in a web view, started by the shell only while a window is shown). Neither
// links the agent: each reads one start-up line on its standard input (a pipe from the
// process that started it, whose end says that process has gone) and talks to the agent
// through its loopback API.

#include <filesystem>
#include <optional>
#include <string>

#include "apiclient/apiclient.h"

namespace velora::desktop {

// The start-up line: {"origin": "http://127.0.0.1:PORT", "token", "log", "show"}.
struct StartLine {
  std::string origin;
  apiclient::Endpoint agent;
  std::string log;                  // the agent's log file; empty: standard error
  std::optional<std::string> show;  // a window to show at once, on this page ("": the first)
};

// Reads the one line from fd (at most 64 KiB, byte by byte so that nothing after it is
// taken); nullopt when it is not a start-up line.
std::optional<StartLine> readStartLine(int fd);
// The start-up line of those fields.
std::string startLineText(const StartLine& s);

// Appends this process's log lines to the agent's log file (standard error when path is
// empty or cannot be opened).
void logTo(const std::string& path);

// A program installed beside this one.
std::string siblingProgram(const std::string& name);

// A modal error box; returns once it is closed (UI thread).
void errorDialog(const std::string& caption, const std::string& text);
// The report's save dialog, PDF or HTML (UI thread); nullopt when cancelled.
std::optional<std::filesystem::path> saveReportDialog(const std::string& suggestedName);
// Puts text on the clipboard (UI thread); the text stays there while this process runs.
bool setClipboard(const std::string& text);

}  // namespace velora::desktop
