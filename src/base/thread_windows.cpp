#include <windows.h>

#include "base/thread.h"
#include "base/wintext.h"

namespace velora {

void nameThisThread(const std::string& name) {
  // Shown by debuggers and Process Explorer; kept to the same 15 characters as on Linux.
  SetThreadDescription(GetCurrentThread(), win::wide(name.substr(0, 15)).c_str());
}

}  // namespace velora
