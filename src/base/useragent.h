#pragma once

#include <string>

namespace velora {

// The User-Agent of the agent's own HTTP requests (speed test, update checks, regional
// checks): "VeloraMonitor" until start-up sets the full text.
std::string userAgent();
void setUserAgent(std::string ua);

}  // namespace velora
