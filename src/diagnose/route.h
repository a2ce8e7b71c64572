#pragma once

// The route to the tested address, traced over several rounds, with the hops that matter
// named and the point where loss starts (and continues to the end) found.

#include <string>

#include "base/context.h"
#include "diagnose/checks.h"
#include "diagnose/records.h"

namespace velora::diagnose {

// Rounds of a trace when the run's options name none: at 20 % loss a hop then shows its
// tenth lost with near certainty, where ten rounds missed it two times in three.
constexpr int kDefaultRounds = 60;

RouteResult traceRoute(const Context& ctx, const Network& net, const IPAddr& dst, int rounds);
void labelHops(RouteResult& r, const std::string& gateway, const IPAddr& dst, bool viaVPN);
void findLossStart(RouteResult& r);

}  // namespace velora::diagnose
