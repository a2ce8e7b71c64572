/*
 * Converts the caption and text to wide strings and shows them in a blocking MessageBoxW error
 * box.
 */
#include <windows.h>

#include "app/fatal.h"
#include "base/wintext.h"

namespace velora::app {

void messageBox(const std::string& caption, const std::string& text) {
  constexpr UINT kStyle = MB_OK | MB_ICONERROR;  // 16
  static_assert(kStyle == 16);
  // MessageBoxW reads only up to the first NUL, which would cut the string short.
  const bool captionOK = caption.find('\0') == std::string::npos;
  const bool textOK = text.find('\0') == std::string::npos;
  const std::wstring c = win::wide(caption), t = win::wide(text);
  MessageBoxW(nullptr, textOK ? t.c_str() : nullptr, captionOK ? c.c_str() : nullptr, kStyle);
}

}  // namespace velora::app
