#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velora::app {

struct Options {
  bool hidden = false;        // start without opening the window (login item)
  bool relaunchWait = false;  // wait for a previous instance to exit (upgrade handoff)
  bool help = false;          // -h / -help: usage was asked for
};

// The usage text printed with a parse error or on -help.
std::string usage(const std::string& program);

// Parses the options: each may be written with one or two leading dashes, as a bare flag
// or as flag=true/false. Parsing stops at the first argument that is not an option or
// after "--". An unknown or malformed option is an error whose text is the parser's
// message ("flag provided but not defined: -x").
Result<Options> parseArgs(const std::vector<std::string>& args);

}  // namespace velora::app
