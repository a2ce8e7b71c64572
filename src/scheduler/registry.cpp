/*
 * Keeps the table of probed destinations that the loops read as copies. Adding an entry first
 * resolves its host, then fetches its target id from the store, and only then takes the lock to
 * put it in, so slow lookups never hold up a reader. Reconciling compares the table with the
 * configured applications and paths, drops what is gone and adds what is new or changed.
 */
#include "scheduler/registry.h"

#include <algorithm>
#include <memory>

#include "base/ip.h"
#include "base/log.h"
#include "base/text.h"
#include "netinfo/resolve.h"
#include "scheduler/anchors.h"

namespace velora::scheduler {
namespace {

bool isLiteral(const std::string& text) {
  return IPAddr::parse(text).has_value();
}

}  // namespace

std::vector<std::string> systemResolve(const std::string& host) {
  return netinfo::resolveHost(host).valueOr({});
}

// A literal is returned as written, without regard to the current family; only looked-up names are
// narrowed to it. Empty means nothing usable was found.
std::string Registry::resolveOne(const std::string& host) const {
  if (isLiteral(host)) return host;
  return pickIP(resolve_(host), family_());
}

void Registry::put(Target t) {
  std::lock_guard lk(mu_);
  auto name = t.kind.name();
  targets_.insert_or_assign(std::move(name), std::move(t));
}

// Any failure returns before put, so an earlier entry under this kind stays in place.
void Registry::add(const TargetKind& kind, const std::string& addrText) {
  if (addrText.empty()) return;
  std::string ip = resolveOne(addrText);
  if (ip.empty()) return;
  auto id = st_.TargetID(kind.name(), addrText);
  if (!id) {
    logf("scheduler: target {}: {}", kind.name(), id.error().text());
    return;
  }
  put(Target{.kind = kind, .addr = addrText, .id = *id, .ip = ip});
}

void Registry::addCustom(const TargetKind& kind, const CustomDest& d) {
  // A host written with its port ("example.com:8443", "[2001:db8::1]:8443") is looked up
  // by its name alone; the port is the check's (the URL's, or a TCP check's own).
  auto [host, portText] = splitHostAndPort(d.Host);
  if (host.empty()) return;
  std::string ip = resolveOne(host);
  if (ip.empty()) return;
  int port = d.Port;
  // A port set on the destination wins. Only a TCP check falls back to the one in the host text,
  // so "example.com:8443" with port 0 connects to 8443.
  if (port == 0 && isProbeType(d.Type, ProbeType::TCP)) port = portNumber(portText);
  std::string key = d.key();
  auto id = st_.TargetID(kind.name(), key);
  if (!id) {
    logf("scheduler: target {}: {}", kind.name(), id.error().text());
    return;
  }
  put(Target{.kind = kind,
             .addr = key,
             .id = *id,
             .ip = ip,
             .ptype = d.Type,
             .port = port,
             .url = d.URL,
             .name = d.Name});
}

void Registry::remove(const TargetKind& kind) {
  std::lock_guard lk(mu_);
  targets_.erase(kind.name());
}

std::optional<Target> Registry::get(const TargetKind& kind) const {
  std::lock_guard lk(mu_);
  auto it = targets_.find(kind.name());
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::vector<Target> Registry::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<Target> out;
  out.reserve(targets_.size());
  for (const auto& [k, t] : targets_) out.push_back(t);
  return out;
}

// Entries left in the table count too: after the last application is removed from the
// configuration, one more reconcile is needed to erase it.
bool Registry::mayNeedReconcile(const State& st) const {
  if (!st.customTargets().empty() || !st.pathTargets().empty()) return true;
  std::lock_guard lk(mu_);
  return std::any_of(targets_.begin(), targets_.end(), [](const auto& kv) {
    return kv.second.kind.isApp() || kv.second.kind.isPath();
  });
}

bool Registry::reconcile(const State& st) {
  // The exchange sets the flag and reads its old value in one step, so two callers cannot both get
  // through.
  if (reconciling_.exchange(true)) return false;
  auto apps = st.customTargets();
  auto paths = st.pathTargets();
  {
    std::lock_guard lk(mu_);
    // Stale entries go first, so they stop being probed before the slower lookups below. Anchors,
    // gateway and ISP hop are neither application nor path and stay.
    std::erase_if(targets_, [&](const auto& kv) {
      const auto& [name, t] = kv;
      return (t.kind.isApp() && !apps.count(name)) || (t.kind.isPath() && !paths.count(name));
    });
  }
  for (const auto& [name, d] : apps) {
    auto kind = TargetKind::parse(name);
    if (!kind || !kind->isApp()) continue;
    auto cur = get(*kind);
    // An unchanged key skips the name lookup and the store call, so an address already resolved is
    // kept.
    if (cur && cur->addr == d.key()) continue;
    addCustom(*kind, d);
  }
  for (const auto& [name, p] : paths) {
    auto kind = TargetKind::parse(name);
    if (!kind || !kind->isPath()) continue;
    std::string label = p.Proto + "://" + p.Host + ":" + std::to_string(p.Port);
    auto cur = get(*kind);
    if (cur && cur->addr == label) continue;
    addCustom(*kind, CustomDest{.Host = p.Host, .Type = tracePType(p.Proto), .Port = p.Port});
    // addCustom stored the destination's key as addr, while the comparison above uses the label.
    // Writing the label here lets the next pass recognise the entry instead of resolving it again.
    // The lock is taken only now because addCustom locks the same non-recursive mutex.
    std::lock_guard lk(mu_);
    if (auto it = targets_.find(name); it != targets_.end()) it->second.addr = label;
  }
  reconciling_ = false;
  return true;
}

}  // namespace velora::scheduler
