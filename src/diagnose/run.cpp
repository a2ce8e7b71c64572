/*
 * Runs one diagnosis of a target from start to finish and returns a single Result. The steps feed
 * each other: DNS picks the address, the connection may change the target to plain web, and the
 * certificate and page checks use the target as it then stands. The route is traced beside them on
 * its own task. Raw check results collect in Findings, while Board holds the step states shown to
 * the caller and reports each change. Once the route task has ended, the verdict is drawn from
 * Findings and the plain text is written last.
 */
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/memory.h"
#include "base/thread.h"
#include "diagnose/diagnose.h"
#include "diagnose/route.h"
#include "diagnose/steps.h"

namespace velora::diagnose {

namespace {

// The result of one run and the lock every step change takes.
class Board {
 public:
  // Keeps only a reference to the callback, so the Progress passed in must outlive the board.
  Board(Result r, const Progress& p) : r_(std::move(r)), progress_(p) {}

  // The snapshot is taken under the lock, so a callback never sees a half-written step. The
  // callback itself runs outside the lock, so a slow one doesn't hold up the other thread's
  // changes. It can be called from the route task and from Run's thread at the same time.
  void set(int i, const std::string& state, const std::string& detail) {
    Result copy;
    {
      std::lock_guard lk(mu_);
      r_.Steps[i].State = state;
      r_.Steps[i].Detail = detail;
      copy = r_;
    }
    if (progress_) progress_(copy);
  }
  void set(int i, const StepState& s) { set(i, s.first, s.second); }

  std::string state(int i) {
    std::lock_guard lk(mu_);
    return r_.Steps[i].State;
  }

  // Changes the result without reporting progress. The mutex isn't recursive, so f must not call
  // set or state on the same board: that would deadlock.
  template <class F>
  void edit(F f) {
    std::lock_guard lk(mu_);
    f(r_);
  }

 private:
  std::mutex mu_;
  Result r_;
  const Progress& progress_;
};

// Indexes into Result::Steps, so the order here must match the list that Run fills in.
enum StepIndex { kLocal = 0, kDNS, kConn, kTLS, kHTTP, kRoute, kRegions };

// Sums up this computer's own result in the same form as a region's. The order of tests matters: a
// service that isn't a website has no good HTTP result and would end as "no answer", and a page
// can load with verification off, so a bad certificate has to be caught before http.OK is looked
// at.
RegionResult youResult(bool notWebsite, bool haveAddr, const TCPResult& tcp, const TLSResult& tls,
                       const HTTPResult& http) {
  RegionResult y;
  y.Slug = "you";
  y.Name = "You";
  if (notWebsite) {
    y.State = "ok";
    y.Text = "open (not a website)";
  } else if (!haveAddr) {
    y.State = "bad";
    y.Text = "can't find it";
  } else if (!tcp.OK) {
    y.State = "bad";
    y.Text = tcp.Refused ? "refused" : "can't connect";
  } else if (tls.State == "expired" || tls.State == "wrong-name" || tls.State == "untrusted") {
    y.State = "bad";
    y.Text = "certificate error";
  } else if (http.OK) {
    if (http.Status >= 500) {
      y.State = "bad";
      y.Text = fmt::format("HTTP {}", http.Status);
    } else {
      // A status below 500 counts as working, so a 404 in 400 ms is "ok"; the same answer in 3000
      // ms is "warn".
      y.State = http.TotalMS >= 3000 ? "warn" : "ok";
      y.Text = fmt::format("HTTP {} · {}", http.Status, fmtMS(http.TotalMS));
    }
  } else {
    y.State = "bad";
    y.Text = "no answer";
  }
  return y;
}

}  // namespace

std::vector<RegionResult> checkRegions(const Context& ctx, const Network& net,
                                       const std::string& url) {
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed and
  // the results keep the order of net.regions.
  std::vector<RegionResult> out(net.regions.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < net.regions.size(); i++)
    tasks.emplace_back(
        guardedTask("ts-region", [&, i] { out[i] = net.askRegion(ctx, net.regions[i], url); }));
  // The threads hold references to out, url and ctx, so all must end before this function returns.
  for (auto& t : tasks) t.join();
  return out;
}

// Regions that couldn't be asked are left out of both counts. With four regions, one not asked and
// three working, the state is "ok" and the text says all 3 regions.
std::pair<std::string, std::string> regionsState(const std::vector<RegionResult>& results) {
  int asked = 0, worked = 0;
  for (const auto& r : results)
    if (r.Asked) {
      asked++;
      if (r.Worked) worked++;
    }
  if (asked == 0) return {"unavail", "Unavailable — see the note above"};
  if (worked == asked) return {"ok", fmt::format("Works from all {} regions", asked)};
  if (worked > 0) return {"warn", fmt::format("Works from {} of {} regions", worked, asked)};
  return {"bad", fmt::format("Fails from all {} regions", asked)};
}

Result Run(const Context& parent, const Options& opts, const Progress& progress,
           const Target& target, Local local, const Network& net) {
  // A run's look-ups, rounds of probes and page fetches are freed by its end.
  GiveBackMemoryAtEnd giveBack;
  // Every network check below gets this ctx, so the whole run shares one time limit as well as the
  // parent's cancellation.
  auto [ctx, cancelRun] = withTimeout(parent, net.runBound);
  auto start = std::chrono::steady_clock::now();
  // A working copy, because the fall-backs to plain web replace its scheme and port. Later steps,
  // the region checks and the final URL all follow the changed copy.
  Target t = target;

  Result init;
  init.Target = t.Display;
  init.App = t.App;
  init.URL = t.URL;
  init.Running = true;
  init.At = localKitchen(std::chrono::system_clock::now());
  init.Steps = {
      {"local", "Your connection", "wait", "Using the live data Monitor already has"},
      {"dns", "DNS", "wait", "Asking your DNS, Cloudflare and Google"},
      {"conn", "Connection", "wait", fmt::format("Connecting on port {}", t.Port)},
      {"tls", "Secure connection", "wait", "Checking the certificate"},
      {"http", "Website response", "wait", "Loading the page and timing it"},
      {"route", "Route", "wait", "Tracing the route, hop by hop"},
      {"regions", "Other regions", "wait", "Asking our servers in 4 regions"},
  };
  // Steps known to be unneeded start as "skip", and later code relies on that: the no-address
  // branch leaves them alone, and a failed connection rewrites the certificate step only for
  // https.
  if (t.Scheme != "https")
    init.Steps[kTLS] = {"tls", "Secure connection", "skip", "Not used — plain http"};
  if (!opts.Regions) init.Steps[kRegions] = {"regions", "Other regions", "skip", "Turned off"};
  Board b(init, progress);

  Findings f;
  b.set(kLocal, localState(local));

  // DNS.
  IPAddr addr;
  const bool ipTyped = !t.IP.empty();
  if (ipTyped) {
    b.set(kDNS, "skip", "Not needed — you entered an address");
    addr = t.IP;
  } else {
    b.set(kDNS, "run", "Asking your DNS, Cloudflare and Google…");
    bool six = net.internetFamily && net.internetFamily() == 6;
    // The three look-ups run side by side, so the wait is about as long as the slowest one, not
    // the sum of all three.
    Task<DNSAnswer> sysF("ts-dns", [&] { return net.lookupSystem(ctx, t.Host); });
    Task<DNSAnswer> cfF("ts-dns", [&] {
      return net.lookupPublic(ctx, "Cloudflare", six ? "[2606:4700:4700::1111]:53" : "1.1.1.1:53",
                              t.Host);
    });
    Task<DNSAnswer> gF("ts-dns", [&] {
      return net.lookupPublic(ctx, "Google", six ? "[2001:4860:4860::8888]:53" : "8.8.8.8:53",
                              t.Host);
    });
    f.Sys = sysF.get();
    f.CF = cfF.get();
    f.Google = gF.get();
    // Cloudflare's answer is preferred; Google's is used only when Cloudflare has none.
    const DNSAnswer& pub = f.CF.ok() ? f.CF : f.Google;
    // A sinkholed answer from the system's DNS is passed over, so the later steps test the site's
    // public address where one was found. With no usable answer at all, addr stays empty and the
    // connection steps are skipped.
    if (f.Sys.ok() && !f.Sys.sinkholed())
      addr = f.Sys.IPs.front();
    else if (pub.ok())
      addr = pub.IPs.front();
    b.set(kDNS, dnsState(t.Host, f.Sys, f.CF, f.Google));
  }

  std::optional<Task<void>> routeTask;
  if (addr.empty()) {
    for (int i : {kConn, kTLS, kHTTP, kRoute})
      if (b.state(i) != "skip") b.set(i, "skip", "Skipped — no address to connect to");
  } else {
    // Must be set before the task below copies local, since labelHops names the network edge by
    // it.
    local.ViaVPN = net.viaTunnel && net.viaTunnel(addr.text());
    // Runs beside the checks below. It takes its own copies of addr and local, doesn't touch t,
    // which this thread may replace, and writes only f.Route, which this thread leaves alone until
    // the task has ended.
    routeTask.emplace("ts-route", [&, addr, local] {
      b.set(kRoute, "run", "Tracing the route, hop by hop…");
      auto route = traceRoute(ctx, net, addr, opts.Rounds > 0 ? opts.Rounds : kDefaultRounds);
      labelHops(route, local.Gateway, addr, local.ViaVPN);
      findLossStart(route);
      f.Route = route;
      b.set(kRoute, routeState(route));
    });

    // Connection, with a fall-back to plain web when nothing answers on 443.
    b.set(kConn, "run", fmt::format("Connecting on port {}…", t.Port));
    f.TCP = net.tcpCheck(ctx, addr, t.Port);
    // Port 80 is tried only when the user typed neither a port nor a scheme; an explicit choice is
    // tested as given.
    if (!f.TCP.OK && t.Port == 443 && !t.ExplicitPort && !t.ExplicitScheme) {
      b.set(kConn, "run", "Nothing on port 443 — trying port 80…");
      f.Fallback.Tried80 = true;
      f.Fallback.TCP443 = f.TCP;
      auto tcp80 = net.tcpCheck(ctx, addr, 80);
      f.Fallback.TCP80 = tcp80;
      if (tcp80.OK) {
        f.TCP = tcp80;
        f.Fallback.Used80 = true;
        // From here on the run is about http on port 80, including the address given to the region
        // checks.
        t = t.withScheme("http", 80);
      }
    }
    auto ping = net.pingCheck(ctx, addr);
    f.Ping = ping;
    b.set(kConn, connState(f.TCP, ping.Replies, ping.Sent, f.TCP.MS, t, f.Fallback));

    // Secure connection.
    bool httpSettled = false;
    if (f.TCP.OK && t.Scheme == "https") {
      b.set(kTLS, "run", "Checking the certificate…");
      f.TLS = net.tlsCheck(ctx, addr, t.Port, t.Host, ipTyped);
      // Only a handshake that failed outright leads to a plain-web try, and on the same port. An
      // expired or wrong-name certificate is a finding in itself and goes to tlsState.
      if (!f.TLS.OK && f.TLS.State == "failed" && !t.ExplicitScheme) {
        b.set(kTLS, "run", "No secure connection on this port — trying plain web…");
        auto plain = t.withScheme("http", t.Port);
        auto h = net.httpCheck(ctx, addr, true, plain);
        if (h.OK) {
          f.TLS = {};
          t = plain;
          f.HTTP = h;
          b.set(kTLS, "skip", fmt::format("Not used — port {} serves plain web (http)", t.Port));
          b.set(kHTTP, httpState(f.HTTP, f.TCP));
        } else {
          // The port accepts connections but speaks neither TLS nor HTTP. This flag changes the
          // verdict's input, skips the regions and makes the suggested watch a TCP one.
          f.NotWebsite = true;
          b.set(kTLS, "skip", "Not a secure web service");
          b.set(kHTTP, "skip",
                fmt::format("Not a website — port {} answers, but with another kind of service",
                            t.Port));
        }
        httpSettled = true;
      } else {
        b.set(kTLS, tlsState(ipTyped, f.TLS, std::chrono::system_clock::now()));
      }
    }

    // Website response.
    if (!f.TCP.OK) {
      if (t.Scheme == "https") b.set(kTLS, "skip", "Skipped — couldn't connect");
      b.set(kHTTP, "skip", "Skipped — couldn't connect");
    } else if (!httpSettled) {
      // The certificate step was set to "wait" for https before the fall-back, so it has to be
      // settled here.
      if (f.Fallback.Used80)
        b.set(kTLS, "skip", "Not used — it answers only on plain web (port 80)");
      b.set(kHTTP, "run", "Loading the page and timing it…");
      // After a certificate problem the page is still loaded, without verification, so its status
      // and timing can be shown next to that problem.
      bool skipVerify = ipTyped || (t.Scheme == "https" && !f.TLS.OK);
      f.HTTP = net.httpCheck(ctx, addr, skipVerify, t);
      b.set(kHTTP, httpState(f.HTTP, f.TCP));
    }
    // The page load made its own connection. Its connect and TLS times replace the earlier ones,
    // so the steps show parts of the same request that the total describes.
    if (f.HTTP.OK && f.HTTP.ConnectMS > 0) {
      f.TCP.MS = f.HTTP.ConnectMS;
      b.set(kConn, connState(f.TCP, ping.Replies, ping.Sent, f.TCP.MS, t, f.Fallback));
      if (t.Scheme == "https" && f.TLS.OK && f.HTTP.TLSMS > 0) {
        f.TLS.MS = f.HTTP.TLSMS;
        b.set(kTLS, tlsState(ipTyped, f.TLS, std::chrono::system_clock::now()));
      }
    }
  }

  // Other regions.
  bool privateTarget = (!addr.empty() && Private(addr)) ||
                       (!ipTyped && f.Sys.isPrivate() && !f.CF.ok() && !f.Google.ok());
  if (opts.Regions) {
    if (privateTarget) {
      b.set(kRegions, "skip", "Not checked — a private address only works on your network");
    } else if (f.NotWebsite || (t.Port != 80 && t.Port != 443)) {
      b.set(kRegions, "skip", "Not checked — our servers only check websites on ports 80 and 443");
    } else {
      b.set(kRegions, "run", "Asking our servers in 4 regions…");
      f.Regions = checkRegions(ctx, net, t.URL);
      b.set(kRegions, regionsState(f.Regions));
    }
  }

  // Must come before f.Route is read below, and before f and b go out of scope, because the task
  // writes to both.
  if (routeTask) routeTask->get();

  f.Tgt = t;
  f.Loc = local;
  f.Tested = addr;
  Result out;
  b.edit([&](Result& r) {
    r.Running = false;
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Rounds to a tenth of a second: 3.27 becomes 32.7, then 33.2 with the half added, is cut to
    // 33 and gives 3.3.
    r.TookS = double(int64_t(took * 10 + 0.5)) / 10;
    bool anyAsked = false;
    for (const auto& g : f.Regions) anyAsked = anyAsked || g.Asked;
    // Left empty when no region could be asked, which also drops the regions line from the plain
    // text.
    if (anyAsked) r.Regions = f.Regions;
    r.Hops = f.Route.Hops;
    r.URL = t.URL;
    if (f.NotWebsite) {
      r.WatchType = "tcp";
      r.WatchHost = t.Host;
      r.WatchPort = t.Port;
    } else {
      r.WatchType = "http";
      r.WatchHost = t.URL;
    }
    r.You = youResult(f.NotWebsite, !addr.empty(), f.TCP, f.TLS, f.HTTP);
    auto [v, showRoute] = decide(f);
    if (t.App) v.Body = "Checked " + t.Host + ". " + v.Body;
    r.Verdict = v;
    r.ShowRoute = showRoute && !r.Hops.empty();
    if (r.Steps[kRegions].State == "unavail")
      r.Notice = Notice{"Regional comparison unavailable",
                        "Velora servers couldn't complete the checks in other regions. Your local "
                        "results are complete, but whether it works for everyone is unknown — try "
                        "again in a minute."};
    // Has to follow every other change to r, because the text is built from the verdict, notice,
    // steps, regions and hops. The finished result goes out only as the return value, not through
    // progress.
    r.Text = plainText(r);
    out = r;
  });
  cancelRun();
  return out;
}

}  // namespace velora::diagnose
