#include "base/suggest.h"

#include <algorithm>

namespace velora {

size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table are enough: a swap looks two rows back.
  std::vector<size_t> back(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], back[j - 2] + 1);
    }
    std::swap(back, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string nearestWord(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  // One edit in a word of three letters or fewer, two in a longer one: more would make
  // any short word the "nearest" of some candidate.
  size_t bestDistance = word.empty() ? 0 : word.size() <= 3 ? 1 : 2;
  bool found = false;
  for (const auto& c : candidates) {
    size_t d = editDistance(word, c);
    if (d <= bestDistance && (!found || d < bestDistance)) {
      best = c;
      bestDistance = d;
      found = true;
    }
  }
  if (found) return best;
  // "trou" for "troubleshoot": a beginning that fits one candidate alone.
  if (word.size() >= 3) {
    std::string only;
    for (const auto& c : candidates) {
      if (!c.starts_with(word)) continue;
      if (!only.empty()) return {};
      only = c;
    }
    return only;
  }
  return {};
}

}  // namespace velora
