#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/target_kind.h"
#include "scheduler/state.h"
#include "store/store.h"

namespace velora::scheduler {

// One probed destination.
struct Target {
  TargetKind kind;   // the registry key (its stored name)
  std::string addr;  // as stored with its target id
  int64_t id = 0;
  std::string ip;     // the address to probe, as an address literal (with zone if any)
  std::string ptype;  // empty for anchors, gateway and ISP hop; the check type otherwise
  int port = 0;
  std::string url;
  std::string name;
};

// Resolves a host name to address literals with the system resolver.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> systemResolve(const std::string& host);

// The destinations the loops probe, keyed by kind, behind one lock that is never held
// across a probe or a database call.
class Registry {
 public:
  Registry(store::Store& st, Resolver resolve, std::function<int()> family)
      : st_(st), resolve_(std::move(resolve)), family_(std::move(family)) {}

  // Registers an anchor, the gateway or the ISP hop under kind (replacing any earlier
  // entry). Nothing happens for an empty text or one that does not resolve.
  void add(const TargetKind& kind, const std::string& addrText);
  // Registers a watched application or traced destination under kind.
  void addCustom(const TargetKind& kind, const CustomDest& d);
  void remove(const TargetKind& kind);
  std::optional<Target> get(const TargetKind& kind) const;
  // A copy of every entry, for a loop to work on outside the lock.
  std::vector<Target> snapshot() const;

  // Brings the application and path entries in line with the tables in st. At most one
  // runs at a time: a call while one is running returns at once (false).
  bool reconcile(const State& st);
  // Whether reconcile could change anything: false while st watches no application or
  // traced host and none is left here, which spares the loops a wake-up every second.
  bool mayNeedReconcile(const State& st) const;

 private:
  std::string resolveOne(const std::string& host) const;
  void put(Target t);

  store::Store& st_;
  Resolver resolve_;
  std::function<int()> family_;
  mutable std::mutex mu_;
  std::map<std::string, Target> targets_;  // by the kind's stored name
  std::atomic<bool> reconciling_{false};
};

}  // namespace velora::scheduler
