#pragma once

#include <string>

namespace velora::app {

// Opens the log: "agent.log" in the data folder, else "velora-agent.log" in the temporary
// folder (a file over 5 MiB is started afresh), copies every line to standard error, and
// writes the banner. Without any file the log goes to standard error alone.
void setupLogging();

// Same, with the candidate folders given (tests). An empty dataDir skips the first.
void setupLoggingIn(const std::string& dataDir, const std::string& tempDir);

// The log file actually opened, or empty.
std::string logPath();

inline constexpr long long kLogResetBytes = 5 * 1024 * 1024;

}  // namespace velora::app
