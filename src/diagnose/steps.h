#pragma once

// The state word and detail line of each step, from the step's check results, and the
// verdict and plain-text summary read from all of them together.

#include <string>
#include <utility>
#include <vector>

#include "diagnose/input.h"
#include "diagnose/records.h"

namespace velora::diagnose {

using StepState = std::pair<std::string, std::string>;  // state word, detail

// The port-80 fallback of a run whose port-443 connect failed.
struct PortFallback {
  bool Tried80 = false;
  bool Used80 = false;
  TCPResult TCP443;
  TCPResult TCP80;
};

// "port 443", or "ports 443 or 80" when port 80 was tried too and did not answer.
std::string ports(const PortFallback& f, const Target& t);

// The first two addresses, then "…" when there are more.
std::string ipList(const DNSAnswer& a);
std::string answerText(const DNSAnswer& a);

StepState localState(const Local& l);
StepState dnsState(const std::string& host, const DNSAnswer& sys, const DNSAnswer& cf,
                   const DNSAnswer& google);
StepState connState(const TCPResult& tcp, int replies, int sent, double ms, const Target& t,
                    const PortFallback& f);
StepState tlsState(bool addressTyped, const TLSResult& tls, SysTime now);
StepState httpState(const HTTPResult& http, const TCPResult& tcp);
StepState routeState(const RouteResult& route);

// "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& items);

// Everything decide reads.
struct Findings {
  DNSAnswer Sys;
  Target Tgt;
  Local Loc;
  DNSAnswer CF;
  DNSAnswer Google;
  IPAddr Tested;  // empty when no address was found
  TCPResult TCP;
  PingResult Ping;
  TLSResult TLS;
  HTTPResult HTTP;
  RouteResult Route;
  std::vector<RegionResult> Regions;
  PortFallback Fallback;
  bool NotWebsite = false;
};

// The verdict and whether the route table explains it. The first rule that holds decides.
std::pair<Verdict, bool> decide(const Findings& f);
std::pair<Verdict, bool> lossVerdict(const std::string& display, const RouteResult& route,
                                     const std::string& regionsSentence);

// The result as plain text for an e-mail or a support ticket.
std::string plainText(const Result& r);

}  // namespace velora::diagnose
