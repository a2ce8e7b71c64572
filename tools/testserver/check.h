#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velora::testserver {

// What the regional check answers the agent: whether the site answered, its status, how
// long the request took, and one word for why there was no status.
struct CheckResult {
  bool ok = false;
  int status = 0;
  double ms = 0;
  std::string
      error;  // "", "dns", "tls", "refused", "timeout", "connect", "blocked-target", "failed"
};

using Resolve = std::function<Result<std::vector<sockaddr_storage>>(const std::string& host)>;

struct CheckOptions {
  // Off on the open internet: a check may only reach public addresses, or anyone could
  // make the server fetch its own or its neighbours' private services.
  bool allowPrivate = false;
  std::chrono::milliseconds timeout{10'000};
  Resolve resolve;     // the system resolver when empty
  std::string caFile;  // the system's CA bundle when empty
  // Tests only: asked before every socket the check opens, after the address has been
  // judged; false refuses it.
  std::function<bool(const sockaddr* to)> beforeConnect;
};

// Loads url (http or https) from here, without following redirects, pinned to the
// addresses that were checked (a second lookup cannot swap in another one). Every address
// is judged again as the socket for it is opened, whatever path curl took to it.
CheckResult checkURL(const std::string& url, const CheckOptions& opt);

// True for an address on the public internet: not loopback, private, shared, link-local,
// multicast, documentation, benchmarking or otherwise reserved; IPv4 inside IPv6
// (mapped, NAT64) is judged by its IPv4 part.
bool isPublicAddress(const sockaddr* sa);
bool isPublicAddress(const std::string& literal);

Result<std::vector<sockaddr_storage>> systemResolve(const std::string& host);

}  // namespace velora::testserver
