// The speed test as the page and velora-probe show it. Kept apart from the App so that the
// probe tool links this alone.
#include <nlohmann/json.hpp>

#include "app/page_sources.h"
#include "base/text.h"

namespace velora::app {

using nlohmann::json;

json speedTestJSON(const bandwidth::SpeedTest& t) {
  json m = json::object();
  if (!t.Error.empty()) m["error"] = t.Error;
  if (!t.Down) return m;
  const auto& v = t.Verdict;
  m["downMbps"] = round1(t.Down->Mbps);
  m["upMbps"] = round1(t.Up ? t.Up->Mbps : 0);
  m["downAddedMs"] = round1(v.DownAddedMs);
  m["upAddedMs"] = round1(v.UpAddedMs);
  m["idleMs"] = round1(v.IdleMs);
  m["loadedMs"] = round1(v.LoadedMs);
  m["bloated"] = v.Bloated;
  m["bloatDir"] = v.Direction;
  if (auto g = bandwidth::bloatGrade(v); !g.empty()) m["grade"] = g;
  m["region"] = t.Region;
  return m;
}

}  // namespace velora::app
