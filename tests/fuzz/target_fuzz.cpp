// What the user types into the Troubleshoot page (or a local program posts as
// StartTroubleshoot's argument): a name, an address or a URL, turned into one target.
// Also the address and kind-name readers everything else uses for typed and stored texts.

#include <vector>

#include "base/ip.h"
#include "base/target_kind.h"
#include "diagnose/input.h"
#include "fuzz.h"

using namespace velora;

VELORA_FUZZ_TARGET(target) {
  static const std::vector<diagnose::App> apps = {
      {"zoom", "Zoom", "zoom.us", ""},
      {"salesforce", "Salesforce", "login.salesforce.com", "Salesforce sign-in"},
  };
  auto in = fuzz::text(data, size);
  if (auto t = diagnose::Parse(in, apps)) {
    fuzz::expect(t->Port >= 1 && t->Port <= 65535);
    fuzz::expect(t->Scheme == "http" || t->Scheme == "https");
    fuzz::expect(!t->URL.empty() && !t->Host.empty());
    if (!t->IP.empty()) (void)diagnose::hostPort(t->IP, t->Port);
    (void)t->withScheme(t->Scheme == "http" ? "https" : "http", 443);
  }
  (void)diagnose::validHost(in);
  if (auto ip = IPAddr::parse(in)) {
    auto again = IPAddr::parse(ip->text());
    fuzz::expect(again && *again == *ip);
    (void)ip->to16();
  }
  if (auto k = TargetKind::parse(in)) fuzz::expect(TargetKind::parse(k->name()) == k);
}
