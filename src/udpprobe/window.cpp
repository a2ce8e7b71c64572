#include "udpprobe/window.h"

#include <algorithm>
#include <vector>

namespace velora::udpprobe {

void Ledger::sent(uint32_t seq, SysTime at) {
  recs_.push_back(probeRec{.seq = seq, .sentAt = at});
  bySeq_[seq] = std::prev(recs_.end());
}

void Ledger::unindex(Iter it) {
  // Only the entry that points at this very record: a newer run may have reused the
  // number, and its probe must stay findable.
  auto found = bySeq_.find(it->seq);
  if (found != bySeq_.end() && found->second == it) bySeq_.erase(found);
}

void Ledger::unsent(uint32_t seq) {
  auto found = bySeq_.find(seq);
  if (found == bySeq_.end()) return;
  Iter it = found->second;
  bySeq_.erase(found);
  if (!recs_.empty() && it == std::prev(recs_.end())) recs_.erase(it);
}

bool Ledger::reply(uint32_t seq, SysTime at, Duration timeout) {
  auto found = bySeq_.find(seq);
  if (found == bySeq_.end()) return false;
  probeRec& r = *found->second;
  if (r.replied) return false;
  Duration rtt = at - r.sentAt;
  if (rtt > timeout) return false;
  r.replied = true;
  r.rtt = rtt;
  lastReply_ = at;
  return true;
}

void Ledger::dropPending(SysTime now, Duration timeout) {
  for (auto it = recs_.begin(); it != recs_.end();) {
    if (!it->replied && now - it->sentAt <= timeout) {
      unindex(it);
      it = recs_.erase(it);
    } else {
      ++it;
    }
  }
}

WindowStats Ledger::window(SysTime now, Duration timeout) {
  // The settled prefix: answered, or past its timeout.
  std::vector<Iter> prefix;
  for (auto it = recs_.begin(); it != recs_.end(); ++it) {
    if (!it->replied && now - it->sentAt <= timeout) break;
    prefix.push_back(it);
  }
  // One or two trailing losses wait for what follows them.
  size_t tail = 0;
  while (tail < prefix.size() && !prefix[prefix.size() - 1 - tail]->replied) ++tail;
  if (tail < static_cast<size_t>(kInterruptRun)) prefix.resize(prefix.size() - tail);

  WindowStats s;
  std::vector<Duration> rtts;
  for (size_t i = 0; i < prefix.size();) {
    if (prefix[i]->replied) {
      ++s.Sent;
      ++s.Recv;
      rtts.push_back(prefix[i]->rtt);
      inInterrupt_ = false;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < prefix.size() && !prefix[j]->replied) ++j;
    int run = static_cast<int>(j - i);
    if (run >= kInterruptRun || (i == 0 && inInterrupt_))
      s.Outage += run;
    else
      s.Sent += run;
    i = j;
  }
  if (!prefix.empty()) inInterrupt_ = !prefix.back()->replied;
  for (Iter it : prefix) {
    unindex(it);
    recs_.erase(it);
  }

  if (s.Sent > 0) s.LossPct = 100.0 * (s.Sent - s.Recv) / s.Sent;
  summariseRTTs(rtts, s);
  return s;
}

void summariseRTTs(const std::vector<Duration>& rtts, WindowStats& s) {
  if (rtts.empty()) return;
  const auto n = static_cast<int64_t>(rtts.size());
  Duration sum{};
  for (auto r : rtts) sum += r;
  s.Avg = sum / n;
  std::vector<Duration> sorted = rtts;
  std::sort(sorted.begin(), sorted.end());
  s.P95 = sorted[static_cast<size_t>(n * 95 / 100)];
  if (rtts.size() < 2) return;
  std::vector<Duration> diffs;
  for (size_t i = 1; i < rtts.size(); ++i)
    diffs.push_back(rtts[i] > rtts[i - 1] ? rtts[i] - rtts[i - 1] : rtts[i - 1] - rtts[i]);
  // A single spike makes two large differences; from ten on, those two are left out so
  // one late packet does not read as steady jitter.
  if (diffs.size() >= 10) {
    std::sort(diffs.begin(), diffs.end());
    diffs.resize(diffs.size() - 2);
  }
  Duration dsum{};
  for (auto d : diffs) dsum += d;
  s.Jitter = dsum / static_cast<int64_t>(diffs.size());
}

}  // namespace velora::udpprobe
