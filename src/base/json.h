#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velora {

// Every JSON text this program writes goes through here. nlohmann's plain dump() throws on
// a string that is not valid UTF-8; a header value, a certificate name or a Wi-Fi name
// that slipped past validUtf8 must not end a thread, so what cannot be encoded is written
// as U+FFFD instead.
inline std::string dumpJSON(const nlohmann::json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
// The same for a record whose keys keep their order.
inline std::string dumpJSON(const nlohmann::ordered_json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velora
