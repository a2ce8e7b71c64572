#pragma once

// The agent's loopback API as its other processes call it: the desktop shell, the window
// and a second launch of the program. Blocking calls over one connection each, to
// 127.0.0.1 only, with the page's token.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velora::apiclient {

// Where the agent serves its page: the port on 127.0.0.1 and the page's token.
struct Endpoint {
  int port = 0;
  std::string token;
  bool valid() const { return port > 0 && port < 65536 && !token.empty(); }
};

// The endpoint of a dashboard address "http://127.0.0.1:PORT/#token=TOKEN"; nullopt for
// any other text.
std::optional<Endpoint> fromDashboardURL(std::string_view url);

// One operation: POST /api/NAME with the arguments (a JSON array). The operation's
// "result", or an error with the status and the agent's words.
Result<nlohmann::json> call(const Endpoint& ep, std::string_view name, const nlohmann::json& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One event of the stream: its name and its argument (null when the data is not JSON).
struct Event {
  std::string name;
  nlohmann::json arg;
};

// Reads GET /api/events until the stream ends, stop is requested or onEvent returns
// false. onConnected runs once the agent has answered (events sent from then on arrive).
// The error says why the stream could not be opened; a stream that ended is no error.
Error listen(const Endpoint& ep, std::stop_token stop, const std::function<void()>& onConnected,
             const std::function<bool(const Event&)>& onEvent);

// The parts of a server-sent stream: complete blocks are taken off the front of buffer
// and handed over (comments give an Event with an empty name); the rest stays.
void takeEvents(std::string& buffer, const std::function<void(const Event&)>& each);

}  // namespace velora::apiclient
