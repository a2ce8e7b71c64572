#pragma once

#include <functional>
#include <string>

namespace velora::app {

inline constexpr const char* kFatalCaption = "Velora Monitor — startup error";
// The caption of the box for a fault that ended a running agent (after start-up).
inline constexpr const char* kCrashCaption = "Velora Monitor — stopped by a fault";

// Tells the user why the agent cannot go on: the text always goes to the log and standard
// error, and to a dialog when the desktop shell has set one; it returns once the user has
// closed the dialog.
void fatalBox(const std::string& text);

// The dialog fatalBox shows (caption, text); set by the desktop shell once it has a
// display, called from any thread. Empty: no dialog.
void setFatalDialog(std::function<void(const std::string& caption, const std::string& text)> show);

#ifdef _WIN32
// MessageBoxW of user32: no owner window, the caption and text given, style 16 (the error
// icon and one OK button); returns when the user has closed it. A caption or text that
// holds a NUL goes as a null pointer. The Windows entry's dialog for fatalBox.
void messageBox(const std::string& caption, const std::string& text);
#endif

// The box of a fault that ends the agent after start-up: the same as fatalBox, under
// kCrashCaption.
void crashBox(const std::string& text);

// The last-resort handler for a failure nothing else caught: logs "panic: …" with the
// thread it happened on and what was thrown, shows the crash box with the log path, and
// lets the process end abnormally.
void armPanicHandler();

// The log line of that handler: "panic: in thread NAME: WHAT".
std::string panicLine(const std::string& thread, const std::string& what);

// Ends the process at once with the status (the log is unbuffered, nothing is lost).
[[noreturn]] void exitProcess(int status);

}  // namespace velora::app
