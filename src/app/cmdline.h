#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velora::app {

struct Options {
  bool hidden = false;        // start without opening the window (login item)
  bool relaunchWait = false;  // wait for a previous instance to exit (upgrade handoff)
  bool help = false;          // -h / -help: usage was asked for
  bool version = false;       // -version: the version was asked for
};

// The usage text printed with a parse error or on -help.
std::string usage(const std::string& program);

// Parses the options: each may be written with one or two leading dashes, as a bare flag
// or as flag=true/false. Parsing stops at the first argument that is not an option or
// after "--". An unknown or malformed option is an error whose text is the parser's
// message ("flag provided but not defined: -x").
Result<Options> parseArgs(const std::vector<std::string>& args);

// The line that follows a parse error naming an unknown option: "did you mean -hidden?"
// for the nearest known option, or empty.
std::string suggestion(const std::string& parseError);

// What the command line answers by itself, before anything is opened or created: the
// usage on standard output (-help), the version (-version), or a parse error with its
// hint and the usage on standard error. The exit status (0, or 2 for the error), or
// nothing when the agent is to start.
std::optional<int> answerAlone(const Result<Options>& opts, const std::string& program);

}  // namespace velora::app
