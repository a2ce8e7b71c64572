// Texts other programs print and the agent reads: the Windows `route print` outputs for
// both families, and the /proc files of processor, memory and interface counters. The
// first byte picks the reader.

#include "fuzz.h"
#include "netinfo/gateway.h"
#include "sysstat/net_usage.h"
#include "sysstat/sampler.h"

using namespace velora;

VELORA_FUZZ_TARGET(text) {
  if (size == 0) return;
  auto t = fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto cands = netinfo::parseWinRoute4(t);
      auto best = netinfo::bestGateway(cands);
      auto order = netinfo::orderCandidates(cands);
      fuzz::expect(cands.empty() == best.empty() || best.empty());
      fuzz::expect(order.size() <= cands.size());
      break;
    }
    case 1:
      (void)netinfo::parseWinRoute6(t);
      break;
    case 2: {
      auto sep = t.find('%');
      (void)netinfo::withZone(t.substr(0, sep),
                              sep == std::string_view::npos ? "" : t.substr(sep + 1));
      break;
    }
    case 3: {
      auto a = sysstat::parseProcStat(t);
      if (a) (void)sysstat::cpuPercent(*a, *a);
      if (a) (void)sysstat::cpuPercent(sysstat::CPUTimes{}, *a);
      break;
    }
    case 4:
      (void)sysstat::parseMemUsedPct(t);
      (void)sysstat::parseNetDev(t);
      break;
  }
}
