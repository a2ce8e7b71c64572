#pragma once

#include <string>

#include "base/error.h"

namespace velora::config {

// The data folder: VL_DATA_DIR when set and not empty, else $XDG_DATA_HOME/velora, else
// ~/.local/share/velora (on Windows %APPDATA%\velora). Created with its parents (mode 0700) when
// missing. Every user of the folder asks afresh, so a folder removed while the agent runs comes
// back.
Result<std::string> Dir();

// The system temporary folder: $TMPDIR, else /tmp (on Windows the user's, GetTempPath).
std::string TempDir();

}  // namespace velora::config
