#pragma once

// Addresses and look-up answers as the troubleshooter's tests write them.

#include <string>
#include <vector>

#include "diagnose/records.h"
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

// The monitor's last minute on a healthy network: the router and the internet answering.
inline Local calm() {
  Local l;
  l.GwSent = 300;
  l.GwRecv = 300;
  l.GwAvgMS = 2;
  l.InetSent = 300;
  l.InetAvgMS = 15;
  l.Gateway = "192.168.1.1";
  return l;
}

}  // namespace velora::diagnose::fixtures
