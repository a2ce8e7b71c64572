#pragma once

// One troubleshoot of one target: seven steps, published as they change, ending with a
// verdict, the "you" and regional columns, the route and the plain-text summary.

#include <functional>

#include "base/context.h"
#include "diagnose/checks.h"
#include "diagnose/input.h"
#include "diagnose/records.h"

namespace velora::diagnose {

// Receives a whole copy of the result after every step change.
using Progress = std::function<void(const Result&)>;

Result Run(const Context& ctx, const Options& opts, const Progress& progress, const Target& t,
           Local local, const Network& net = systemNetwork());

// The troubleshooter's regional list and the step state of its column.
std::vector<RegionResult> checkRegions(const Context& ctx, const Network& net,
                                       const std::string& url);
std::pair<std::string, std::string> regionsState(const std::vector<RegionResult>& results);

}  // namespace velora::diagnose
