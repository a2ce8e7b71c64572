/*
 * Turns the raw result of each check into a state word and one line of detail. Each function is a
 * ladder of rules where the first match returns, so the order of the tests is part of the meaning:
 * special cases and failures stand before the general ones they would otherwise fall into. The
 * functions keep no state and do no network work, so Run can call one again when a better timing
 * arrives.
 */
#include <fmt/format.h>

#include <ctime>

#include "base/text.h"
#include "diagnose/steps.h"

namespace velora::diagnose {

namespace {

// Changes ASCII letters only; an empty text or one starting with another character comes back as
// it was.
std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

// The limit counts bytes, not characters: up to 60 bytes stay whole, while longer text keeps at
// most 59 and gains "…".
std::string shorten(std::string loc) {
  if (loc.rfind("https://", 0) == 0) loc.erase(0, 8);
  if (loc.rfind("http://", 0) == 0) loc.erase(0, 7);
  // The cut falls between characters: a byte cut through "é" would leave half of it.
  if (loc.size() > 60) loc = std::string(cutUtf8(loc, 59)) + "…";
  return loc;
}

// Uses UTC, so the text doesn't depend on the computer's time zone. A result that doesn't fit the
// 64-byte buffer gives an empty string, because strftime then returns 0.
std::string utcFormat(SysTime t, const char* f) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  auto n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

}  // namespace

// After a fall-back that worked, t already carries port 80, so the single-port form is right for
// that case too.
std::string ports(const PortFallback& f, const Target& t) {
  if (f.Tried80 && !f.Used80) return "ports 443 or 80";
  return fmt::format("port {}", t.Port);
}

std::string ipList(const DNSAnswer& a) {
  std::string out;
  for (size_t i = 0; i < a.IPs.size() && i < 2; i++) {
    if (i) out += ", ";
    out += a.IPs[i].text();
  }
  if (a.IPs.size() > 2) out += ", …";
  return out;
}

// "Not found" comes first because it is a definite answer about the name, where an error only says
// that the question failed.
std::string answerText(const DNSAnswer& a) {
  if (a.NotFound) return "name not found";
  if (!a.Err.empty()) return a.Err;
  return ipList(a);
}

StepState localState(const Local& l) {
  // Fewer than 10 router pings say too little, so this comes before any judgement on loss.
  if (l.WarmingUp || l.GwSent < 10)
    return {"skip", "Monitor started less than 2 minutes ago — not enough data yet"};
  std::string detail = l.routerSilent()
                           ? "Router doesn't answer ping (normal with a VPN or some routers)"
                           : fmt::format("Router {} · {:.1f}% loss", fmtMS(l.GwAvgMS), l.GwLossPct);
  if (l.InetSent > 0)
    detail += fmt::format(" · internet {} · {:.1f}% loss", fmtMS(l.InetAvgMS), l.InetLossPct);
  if (l.WifiConnected && l.RSSI != 0) detail += fmt::format(" · Wi-Fi {} dBm", l.RSSI);
  if (l.localLinkBad()) return {"bad", detail};
  // Loss to the internet is "bad" only with at least 30 pings behind it: 5% of 40 is bad, while 5%
  // of 20 falls through to "warn" below. PingOnly keeps internet loss out of both rules.
  if (l.InetSent >= 30 && l.InetLossPct >= 5 && !l.PingOnly) return {"bad", detail};
  // An RSSI of 0 means no reading. -75 dBm is weak and -74 is not. This stands before the loss
  // warning so that "(weak)" is still added when both hold.
  if (l.WifiConnected && l.RSSI != 0 && l.RSSI < -74) return {"warn", detail + " (weak)"};
  if ((l.GwLossPct >= 1 && !l.routerSilent()) || (l.InetLossPct >= 1 && !l.PingOnly))
    return {"warn", detail};
  return {"ok", detail};
}

StepState dnsState(const std::string& host, const DNSAnswer& sys, const DNSAnswer& cf,
                   const DNSAnswer& google) {
  bool publicOK = cf.ok() || google.ok();
  auto summary = fmt::format("Your DNS → {} · Cloudflare → {} · Google → {}", answerText(sys),
                             answerText(cf), answerText(google));
  // Tested before sys.ok(), because a sinkholed answer can still count as one. It is called bad
  // only when a public server has an answer to set against it.
  if (sys.sinkholed() && publicOK) return {"bad", summary};
  if (!sys.ok() && publicOK) return {"bad", summary};
  if (sys.ok()) {
    // Slowness is reported ahead of an internal address, so a private answer that took 500 ms or
    // more is a warning.
    if (sys.MS >= 500)
      return {"warn", fmt::format("{} → {} in {} (slow)", host, ipList(sys), fmtMS(sys.MS))};
    if (sys.isPrivate() && !publicOK)
      return {"ok", fmt::format("{} → {} — an internal address (only works on this network or VPN)",
                                host, ipList(sys))};
    return {"ok", fmt::format("{} → {} in {}", host, ipList(sys), fmtMS(sys.MS))};
  }
  // All three must say so. If one merely timed out, the summary shows each answer and makes no
  // claim that the name doesn't exist.
  if (sys.NotFound && cf.NotFound && google.NotFound)
    return {"bad", host + " doesn't exist — every DNS server says so"};
  return {"bad", summary};
}

StepState connState(const TCPResult& tcp, int replies, int sent, double ms, const Target& t,
                    const PortFallback& f) {
  // Lost pings only add a remark; they never change the state, since a working TCP connection is
  // the stronger evidence.
  std::string pingPart;
  if (sent > 0 && replies == 0)
    pingPart = " · doesn't answer ping (many sites don't — not a problem)";
  else if (sent > 0 && replies < sent)
    pingPart = fmt::format(" · ping {} of {} answered", replies, sent);
  auto word = [](const TCPResult& r) { return r.Refused ? "refused" : "didn't answer"; };
  // Comes first because tcp then holds the good port 80 result, which would otherwise read as a
  // plain success and hide that port 443 failed.
  if (f.Used80)
    return {"warn", fmt::format("Port 443 {} · TCP connection on port 80 in {} (plain web, not "
                                "secure){}",
                                word(f.TCP443), fmtMS(ms), pingPart)};
  if (f.Tried80)
    return {"bad", fmt::format("Port 443 {} · port 80 {}", word(f.TCP443), word(f.TCP80))};
  if (tcp.Refused) return {"bad", fmt::format("Port {} refused the connection", t.Port)};
  if (tcp.OK && tcp.Fails == 0) {
    if (ms >= 300)
      return {"warn",
              fmt::format("TCP connection on port {} in {} (slow){}", t.Port, fmtMS(ms), pingPart)};
    return {"ok", fmt::format("TCP connection on port {} in {}{}", t.Port, fmtMS(ms), pingPart)};
  }
  // Connected, but not on every try: with 1 failure in 3 tries the step is a warning however fast
  // the connection was.
  if (tcp.OK)
    return {"warn", fmt::format("TCP connection on port {} in {}, but {} of {} tries failed{}",
                                t.Port, fmtMS(ms), tcp.Fails, tcp.Tries, pingPart)};
  return {"bad", fmt::format("Port {} didn't answer ({} tries timed out)", t.Port, tcp.Tries)};
}

// With a typed address there is no name to check the certificate against, so the line says that
// and makes no claim of validity.
StepState tlsState(bool addressTyped, const TLSResult& tls, SysTime now) {
  if (tls.OK) {
    std::string detail;
    if (addressTyped) {
      detail = fmt::format(
          "TLS handshake in {} (certificate not checked against a name — you entered an address)",
          fmtMS(tls.MS));
    } else {
      detail = fmt::format("TLS handshake in {} · certificate valid", fmtMS(tls.MS));
      if (tls.Expires) detail += " until " + utcFormat(*tls.Expires, "%b %Y");
      if (!tls.Issuer.empty()) detail += " · issued by " + tls.Issuer;
    }
    // 604800 seconds is 7 × 24 × 3600, one week. A certificate with no known expiry date skips
    // this test.
    if (tls.Expires && *tls.Expires - now < std::chrono::seconds(604800))
      return {"warn", detail + " — expires within a week"};
    return {"ok", detail};
  }
  auto detail = upperFirst(tls.Detail);
  // A handshake that failed outright is described without an issuer, even if one is set.
  if (!tls.Issuer.empty() && tls.State != "failed") detail += " — issued by " + tls.Issuer;
  return {"bad", detail};
}

StepState httpState(const HTTPResult& http, const TCPResult& tcp) {
  if (!http.OK) return {"bad", upperFirst(http.Err)};
  std::string detail;
  if (http.Status >= 300 && http.Status <= 399) {
    detail = fmt::format("HTTP {} · redirect received in {}", http.Status, fmtMS(http.WaitMS));
    if (!http.Location.empty()) detail += " · goes to " + shorten(http.Location);
  } else {
    detail = fmt::format("HTTP {} · server answered in {}", http.Status, fmtMS(http.WaitMS));
  }
  detail += " · whole request " + fmtMS(http.TotalMS) +
            " (connect + secure setup + server; DNS not included)";
  if (http.Status >= 500) return {"bad", detail};
  // Slow needs both a long wait and one out of proportion to the connect time. A wait of 1600 ms
  // is slow after a 50 ms connect, but not after 500 ms, where the bound is 2000: there the
  // distance explains much of it.
  if (http.WaitMS >= 1500 && http.WaitMS > 4 * tcp.MS) return {"warn", detail + " (slow)"};
  // Other 4xx answers, such as 403, stay "ok": the server is up and responding.
  if (http.Status == 404 || http.Status == 429) return {"warn", detail};
  return {"ok", detail};
}

// Expects a route that findLossStart has already been through, since LossFrom decides the second
// rule.
StepState routeState(const RouteResult& route) {
  if (route.Unavailable) return {"skip", "Couldn't trace the route on this computer"};
  if (route.LossFrom > 0)
    return {"bad", fmt::format("Packet loss starts at hop {} ({:.0f}%) and continues to the end",
                               route.LossFrom, route.LossPct)};
  const auto n = plural(int(route.Hops.size()), "hop");
  // The answering hop that lost the most: the table below the line shows it, so the line
  // never calls the route loss-free beside it.
  const Hop* worst = nullptr;
  // The strict comparison keeps the earliest hop when several lost the same share. Silent hops,
  // shown as "*", are left out because their 100% isn't measured loss.
  for (const auto& h : route.Hops)
    if (h.Addr != "*" && h.Lost > 0 && (!worst || h.LossPct > worst->LossPct)) worst = &h;
  if (!worst) {
    if (route.Reached) return {"ok", n + ", no packet loss"};
    return {"ok", n + " traced, no loss — the site doesn't answer trace probes (common, and not a "
                      "problem)"};
  }
  // A worst hop was found, so Hops can't be empty here.
  const Hop& end = route.Hops.back();
  // Needs two lost probes as well as 5%: 3 of 60 is exactly 5% and warns, while 2 of 60 is 3.3%
  // and doesn't.
  if (route.Reached && end.Lost >= 2 && end.LossPct >= 5)
    return {"warn", fmt::format("{} · {:.0f}% of the probes to the destination were lost, but "
                                "where the loss starts isn't clear",
                                n, end.LossPct)};
  const auto answered = fmt::format("hop {} answered {} of {} probes", worst->HopNo,
                                    worst->Sent - worst->Lost, worst->Sent);
  // Must precede the tests on end below: when the destination didn't answer, the last hop is only
  // the last router heard.
  if (!route.Reached)
    return {"ok", n +
                      " traced — the site doesn't answer trace probes (common, and not a "
                      "problem); " +
                      answered};
  if (end.Lost == 0)
    return {"ok", fmt::format("{}, no loss at the destination — {} (routers often limit their "
                              "answers; not a problem)",
                              n, answered)};
  // What remains is a destination that lost something, but fewer than 2 probes or under 5%.
  return {"ok", fmt::format("{} · {} — too few lost to the destination to call it packet loss", n,
                            answered)};
}

std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  // Stops before the last item, which is joined with "and" instead of a comma.
  for (size_t i = 0; i + 1 < items.size(); i++) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

}  // namespace velora::diagnose
