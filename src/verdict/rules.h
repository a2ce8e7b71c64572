#pragma once

#include <functional>
#include <string>
#include <vector>

#include "verdict/snapshot.h"

namespace velora::verdict {

// One kind of trouble: when it is present in a window and how to describe it.
struct Rule {
  std::string Kind;      // the event kind; at most one active event per kind
  std::string Severity;  // "info", "warn" or "bad"
  std::string Title;
  std::function<std::string(const Snapshot&)> Detail;
  std::function<bool(const Snapshot&)> When;
};

// Every rule, in the order they are evaluated and their decisions reported.
const std::vector<Rule>& Rules();

}  // namespace velora::verdict
