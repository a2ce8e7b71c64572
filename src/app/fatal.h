#pragma once

#include <string>

namespace velora::app {

inline constexpr const char* kFatalCaption = "Velora Monitor — startup error";

// Tells the user why the agent cannot go on. Without a desktop dialog the text goes to
// the log and standard error; it returns once the user has seen it.
void fatalBox(const std::string& text);

// The last-resort handler for a failure nothing else caught: logs "panic: …", shows the
// box with the log path, and lets the process end abnormally.
void armPanicHandler();

// Ends the process at once with the status (the log is unbuffered, nothing is lost).
[[noreturn]] void exitProcess(int status);

}  // namespace velora::app
