#include <windows.h>

#include "base/thread.h"
#include "base/wintext.h"

namespace velora {

void nameThisThread(const std::string& name) {
  detail::threadNameSlot() = name;
  // Shown by debuggers and Process Explorer; kept to the same 15 characters as on Linux.
  // SetThreadDescription came with Windows 10 1607: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), win::wide(name.substr(0, 15)).c_str());
}

}  // namespace velora
