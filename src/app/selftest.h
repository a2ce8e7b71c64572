#pragma once

namespace velora::app {

// One pass over the subsystems the first dashboard tiles depend on (gateway, family, an
// echo to the primary anchor, a TTL-1 probe, the Wi-Fi reader), each result logged as one
// line, so a user whose tiles stay empty can read which part failed.
void selfTest();

}  // namespace velora::app
