#pragma once

// The grade pictures, built into the tray from the page's files (the page shows the same
// ones as img/tray-{grade}.png).

#include <string_view>
#include <vector>

namespace velora::tray {

struct Asset {
  std::string_view path;  // "/img/tray-good.png"
  std::string_view contentType;
  std::string_view body;
};
const std::vector<Asset>& builtInAssets();

}  // namespace velora::tray
