// The records that carry text from outside to the page as JSON: the troubleshooter's
// result (its steps, verdict, regions, route and plain text), the speed test's answer and
// the settings file. The input's lines are the outside texts — a redirect's target, a
// certificate's issuer, a look-up's error, a region's answer, a target as typed.
//
// Each record is built twice: from the texts made valid where they enter (as the readers
// do), when even the strict serialiser must succeed and write what dumpJSON writes; and
// from the raw bytes (a reader that missed them), when dumpJSON must still write valid
// UTF-8 without throwing.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/page_sources.h"
#include "app/settings.h"
#include "base/json.h"
#include "base/text.h"
#include "diagnose/steps.h"
#include "fuzz.h"

using namespace velora;

namespace {

// The input's lines, one per call; empty once they run out.
class Lines {
 public:
  explicit Lines(std::string_view s) : rest_(s) {}
  std::string_view next() {
    auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    return line;
  }

 private:
  std::string_view rest_;
};

template <class J>
void expectWritten(const J& j, bool entered) {
  std::string out = dumpJSON(j);
  fuzz::expect(isValidUtf8(out));
  if (!entered) return;
  try {
    fuzz::expect(j.dump() == out);
  } catch (const nlohmann::json::exception&) {
    fuzz::expect(false);  // a text made valid came out broken: a cut through a character
  }
}

diagnose::Result troubleshootRecord(Lines in, bool entered) {
  auto text = [&] {
    auto s = in.next();
    return entered ? validUtf8(s, 4096) : std::string(s);
  };
  using namespace diagnose;
  Findings f;
  f.Tgt.Display = text();
  f.Tgt.Host = text();
  f.Tgt.Scheme = "https";
  f.Tgt.Port = 443;
  f.Tgt.URL = "https://" + f.Tgt.Host + "/";
  f.Sys.Err = text();
  f.CF.Err = text();
  f.CF.Server = "Cloudflare";
  f.Google.IPs.push_back(IPAddr::v4(192, 0, 2, 1));
  f.Tested = IPAddr::v4(192, 0, 2, 1);
  f.TCP = {true, 20, 3, 0, false};
  f.TLS.Issuer = text();
  f.TLS.Detail = text();
  f.TLS.State = "untrusted";
  f.HTTP.OK = true;
  f.HTTP.Attempted = true;
  f.HTTP.Status = 301;
  f.HTTP.Location = text();
  RegionResult region;
  region.Slug = "eu";
  region.Name = "Europe";
  region.Asked = true;
  region.State = "bad";
  region.Err = text();
  region.Text = text();
  f.Regions.push_back(region);
  Hop hop;
  hop.HopNo = 1;
  hop.Addr = text();
  hop.Where = "your router";
  f.Route.Hops.push_back(hop);
  f.Loc.Gateway = text();

  diagnose::Result r;
  r.Target = f.Tgt.Display;
  r.URL = f.Tgt.URL;
  auto step = [&](const char* key, const char* name, StepState s) {
    r.Steps.push_back({key, name, s.first, s.second});
  };
  step("local", "Your connection", localState(f.Loc));
  step("dns", "Name lookup", dnsState(f.Tgt.Host, f.Sys, f.CF, f.Google));
  step("tls", "Secure connection", tlsState(false, f.TLS, SysTime{}));
  f.TLS.OK = true;
  f.TLS.State.clear();
  step("tls", "Secure connection", tlsState(false, f.TLS, SysTime{}));
  step("http", "Website response", httpState(f.HTTP, f.TCP));
  f.HTTP.OK = false;
  f.HTTP.Err = text();
  step("http", "Website response", httpState(f.HTTP, f.TCP));
  step("route", "Route", routeState(f.Route));
  r.Verdict = decide(f).first;
  r.Regions = f.Regions;
  r.Hops = f.Route.Hops;
  r.WatchHost = f.Tgt.Host;
  r.Text = plainText(r);
  return r;
}

}  // namespace

VELORA_FUZZ_TARGET(records) {
  const std::string_view input = fuzz::text(data, size);
  for (bool entered : {true, false}) {
    auto r = troubleshootRecord(Lines(input), entered);
    if (entered) fuzz::expect(isValidUtf8(r.Text));
    expectWritten(diagnose::toJSON(r), entered);

    Lines in(input);
    auto text = [&] {
      auto s = in.next();
      return entered ? validUtf8(s, 4096) : std::string(s);
    };
    bandwidth::SpeedTest t;
    t.Error = text();
    t.Region = text();
    t.Down = bandwidth::TransferResult{};
    expectWritten(app::speedTestJSON(t), entered);

    app::Settings s;
    s.Apps.push_back({text(), text(), text(), text(), text(), 443});
    s.Paths.push_back({text(), text(), text(), 0});
    s.Metrics = {text(), text()};
    std::string written = app::settingsText(s);
    fuzz::expect(isValidUtf8(written));
    // What was written reads back, whatever the texts were.
    (void)app::parseSettings(written);
  }
}
