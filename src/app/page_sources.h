#pragma once

// What the page's operations of App read besides the store. The running agent uses the
// defaults (the process-wide scheduler state, the system's routes, the real speed test);
// tests hand in a state on a manual clock and fixed answers.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bandwidth/regions.h"
#include "bandwidth/run.h"
#include "base/context.h"
#include "base/error.h"
#include "diagnose/diagnose.h"
#include "scheduler/state.h"
#include "store/store.h"

namespace velora::app {

struct PageSources {
  // Pause, start and rebaseline moments and the clock that reads "now".
  scheduler::State* state = nullptr;
  // The route to the primary internet anchor goes through a tunnel.
  std::function<bool()> viaVPN;
  // 4 or 6: the family the internet anchors are measured over.
  std::function<int()> ipFamily;
  // The manual speed test against a region.
  std::function<bandwidth::SpeedTest(const Context&, store::Store*, const bandwidth::Region&)>
      runBandwidth;
  // One troubleshoot run (diagnose::Run over the computer's own network).
  std::function<diagnose::Result(const Context&, const diagnose::Options&,
                                 const diagnose::Progress&, const diagnose::Target&,
                                 diagnose::Local)>
      runTroubleshoot;
  // The default gateway's address, as the troubleshooter labels the route with it.
  std::function<std::string()> defaultGateway;
  // The settings file of the watched applications and paths; empty: none is read or
  // written.
  std::string settingsFile;
  // Whether a host name resolves (an error when it does not); the system resolver with a
  // 5-second limit by default.
  std::function<Error(const std::string& host)> lookup;
  // The store's database file, whose size (with its write-ahead log) the metrics report;
  // empty: not reported.
  std::string databaseFile;
  // Where the Settings switch turns the metrics endpoint on when the settings name no
  // address; "127.0.0.1:9469" when empty.
  std::string metricsListen;
  // Opens an address OpenURL allowed in the user's browser; xdg-open by default.
  std::function<Error(const std::string& url)> openInBrowser;
};

// Each member, or its default when it is empty.
scheduler::State& stateOf(const PageSources& s);
bool viaVPNOf(const PageSources& s);
int ipFamilyOf(const PageSources& s);
bandwidth::SpeedTest runBandwidthOf(const PageSources& s, const Context& ctx, store::Store* st,
                                    const bandwidth::Region& r);
// The page's map of a speed test: the six figures rounded to one decimal (so the markers
// −1 and −2 arrive unchanged), the judgement, the region, and error when a direction
// failed; only error after a failed download.
nlohmann::json speedTestJSON(const bandwidth::SpeedTest& t);

// Passes an address literal; otherwise "<host>: could not find that name — check the
// spelling" unless the name resolves.
Error lookupOf(const PageSources& s, const std::string& host);

// "Jan 2 15:04": abbreviated month, day without a leading zero, 24-hour time, local.
std::string eventStamp(SysTime t);

// What a person can do about an event of a kind and where its card leads:
// {"todo", "link": {"to": "chart"|"troubleshoot"|"app", "text", "from", "until", "app"}}
// where from and until are Unix milliseconds (until null while it lasts).
nlohmann::json eventActions(const std::string& kind, SysTime from, std::optional<SysTime> until);

// The words the Overview shows, chosen by the agent rather than the page.
// The tile's word for a Wi-Fi reading ("excellent signal" … "weak signal"); empty for 0
// (not reported).
std::string signalWord(int rssi);
// The Wi-Fi chart's quality bands, strongest first: [{"word","fromDbm","toDbm"}, …].
nlohmann::json wifiBands();
// The Overview's main banner {"tone","head","sub"} from the other keys of a status map,
// with "todo" and "link" (as eventActions gives them) when it tells an event or a fault.
nlohmann::json statusBanner(const nlohmann::json& status);
// Each tile's severity ("good", "warn", "bad" or "neutral") by tile name, from the other
// keys of a status map: what is wrong now is bad, what the five minutes still hold a warning.
nlohmann::json tileTones(const nlohmann::json& status);
// What is wrong right now, for the status map ("now"); null without a judgement.
nlohmann::json nowJSON(const verdict::NowState* now);
// Adds "wifiSignal", "wifiBands", "banner", "tones" and the call's "word" to a status map,
// and lifts the grade to "bad" beside a bad banner.
void addPageWords(nlohmann::json& status);

}  // namespace velora::app
