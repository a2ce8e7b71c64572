#pragma once

// What the user typed into the Troubleshoot page, turned into one target to check.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace velora::diagnose {

struct Target {
  std::string Display;  // what the page and the verdict call the target
  std::string Host;     // lower-cased name, or the address text without its zone
  IPAddr IP;            // set for an address literal: 4 bytes for IPv4, 16 for IPv6
  std::string Scheme;   // "https" or "http"
  int Port = 0;
  std::string URL;
  std::string Path;  // escaped path, "/" when empty, with "?" and the raw query
  bool App = false;
  bool ExplicitPort = false;
  bool ExplicitScheme = false;

  // A copy with Scheme, Port and URL replaced.
  Target withScheme(std::string_view scheme, int port) const;
};

// An application that may be named instead of an address.
struct App {
  std::string Key;
  std::string Name;
  std::string Host;
  std::string Subject;
};

// The target for the typed text, or the one short message the page shows under the box.
velora::Result<Target> Parse(std::string_view input, const std::vector<App>& apps);

// The dial address of an IP and port: "1.2.3.4:80", "[2001:db8::1]:443", "[fe80::1%eth0]:22".
std::string hostPort(const IPAddr& ip, int port);

// Labels of a-z, 0-9, "-" and "_", 1 to 63 bytes, no "-" at either end; 1 to 253 bytes in all.
bool validHost(std::string_view host);

}  // namespace velora::diagnose
