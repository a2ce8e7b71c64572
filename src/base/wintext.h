#pragma once

// Windows only: text between the agent's UTF-8 and the system's UTF-16, and the system's
// message for an error code.
#include <string>
#include <string_view>

namespace velora::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// FormatMessage's text for a Win32 or Winsock code, without the trailing full stop and
// line break; "error N" when the system has none.
std::string errorText(unsigned long code);

}  // namespace velora::win
