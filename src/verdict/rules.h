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
  // How bad the window is, by the figure the detail names; higher is worse. While the
  // event is active its detail follows the worst window.
  std::function<double(const Snapshot&)> Worst;
};

// Every rule, in the order they are evaluated and their decisions reported.
const std::vector<Rule>& Rules();

}  // namespace velora::verdict
