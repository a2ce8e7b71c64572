#pragma once

#include <string>
#include <vector>

namespace velora::app {

// velora-monitor report [--window MIN] [--anonymise] --out FILE: writes the network report
// of the data folder's measurements (of a running agent or a stopped one, read without
// disturbing it) to FILE, as PDF or HTML by its extension. args are those after "report";
// the answer is the process's exit status.
int reportCommand(const std::vector<std::string>& args);

}  // namespace velora::app
