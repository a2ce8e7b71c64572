#pragma once

// Addresses and look-up answers as the troubleshooter's tests write them.

#include <string>
#include <vector>

#include "diagnose/steps.h"

namespace velora::diagnose::fixtures {

inline IPAddr ip(const std::string& s) {
  return *IPAddr::parse(s);
}

// A look-up that found the given addresses in ms milliseconds.
inline DNSAnswer answer(const std::vector<const char*>& ips, double ms = 12) {
  DNSAnswer a;
  for (auto s : ips) a.IPs.push_back(ip(s));
  a.MS = ms;
  return a;
}
inline DNSAnswer found(const char* s, double ms = 12) {
  return answer({s}, ms);
}

// A look-up the resolver answered with "no such name".
inline DNSAnswer notFound() {
  DNSAnswer a;
  a.NotFound = true;
  return a;
}

}  // namespace velora::diagnose::fixtures
