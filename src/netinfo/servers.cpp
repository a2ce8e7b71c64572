/*
 * Ties a dial to one IP family. The address is split into host and port, the network name gets a 4
 * or 6 suffix, and for IPv6 a matching test-server name is swapped before both parts are joined
 * again. ServerDial feeds in the family and the domain.
 */
#include "netinfo/servers.h"

#include "base/text.h"
#include "netinfo/deployment.h"

namespace velora::netinfo {

std::optional<HostPort> splitHostPort(std::string_view a) {
  std::string_view host, port;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    // The size test comes first because "[::1]" has nothing after the bracket to index. In
    // "[::1]:443" close is 4, giving "::1" and "443".
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':')
      return std::nullopt;
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    // A bare "::1" splits at its last colon into ":" and "1", and is refused here.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Dial serverDial(std::string_view givenNetwork, std::string_view address, int family,
                std::string_view domain) {
  auto hp = splitHostPort(address);
  // An address that does not split passes through, with the network's own suffix kept.
  if (!hp) return {std::string(givenNetwork), std::string(address)};
  std::string_view network = givenNetwork;
  while (!network.empty() && (network.back() == '4' || network.back() == '6'))
    network.remove_suffix(1);
  // Any family but 6 counts as IPv4, so "tcp6" becomes "tcp4".
  if (family != 6) return {std::string(network) + "4", std::string(address)};
  std::string host = hp->host;
  // The test servers publish IPv6-only twins of their names so that a dial cannot fall
  // back to IPv4 behind the measurement's back.
  constexpr std::string_view kAgent = "agent-";
  bool suffixed = !domain.empty() && host.size() >= domain.size() &&
                  std::string_view(host).substr(host.size() - domain.size()) == domain;
  if (startsWith(host, kAgent) && suffixed) host = "agent6-" + host.substr(kAgent.size());
  return {std::string(network) + "6", joinHostPort(host, hp->port)};
}

Dial ServerDial(std::string_view network, std::string_view address) {
  return serverDial(network, address, InternetFamily(), kTestServerDomain);
}

}  // namespace velora::netinfo
