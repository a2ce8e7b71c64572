// The page's operations as the page sends them — POST /api/NAME with the page's token and
// the arguments as JSON — for the lab suites and benches that drive an agent. The exchange
// itself runs in the caller's namespace: call it from inside the lab's computer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace velora::lab {

// The agent's whole answer to one operation (head and body), or "" when none came within
// timeoutSeconds. The arguments' text is written with the replacing handler, so a test's
// hostile bytes reach the agent as text rather than throwing here.
inline std::string postPageOp(int port, const std::string& token, const std::string& op,
                              const nlohmann::json& args, int timeoutSeconds) {
  const std::string body = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval limit{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req =
        "POST /api/" + op + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    }
  }
  close(fd);
  return answer;
}

// The answer's "result", or null with err saying why (no answer, not a success, not a
// result).
inline nlohmann::json pageResult(const std::string& op, const std::string& answer,
                                 std::string& err) {
  err.clear();
  auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) {
    err = op + ": no answer from the agent";
    return nullptr;
  }
  auto j = nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || !j.is_object() || !j.contains("result")) {
    err = op + ": " + answer.substr(0, answer.find("\r\n")) + " " + answer.substr(at + 4, 300);
    return nullptr;
  }
  return j["result"];
}

}  // namespace velora::lab
