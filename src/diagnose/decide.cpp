/*
 * Turns the findings of one troubleshoot run into a single verdict: a level, a title, an
 * explanation and a to-do list. An ordered chain of rules does it, and the first match returns, so
 * a rule's place in the chain is part of its meaning. Name lookup comes first, then outages seen
 * from other regions, the user's own link, non-web services and private devices, then finer
 * diagnoses for a site that works, and last the ways a site can fail. Helpers turn route hops,
 * timings and unanswered probes into the wording and evidence the rules use. Nothing here touches
 * the network or changes the findings.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "diagnose/steps.h"

namespace velora::diagnose {

namespace {

// Shared by the refused and the timed-out verdicts, where something on the path may be blocking
// the traffic.
const std::vector<std::string> kPathTodo = {
    "Try with your VPN off (or on, for a work site).", "Check firewall or security software.",
    "Try from another network, e.g. a phone hotspot, to confirm."};

// Shared by the two verdicts that rest on failures seen from other regions, so it can tell the
// user that nothing on their side needs fixing.
const std::vector<std::string> kSiteDownTodo = {
    "Nothing to fix on your side — it's the site's problem.",
    "Try again later, or check the company's status page or social media."};

// Words the place where loss begins so that it completes "Packet loss starts …". The label of the
// hop at LossFrom decides when it is one of the four known here; otherwise the hop's position in
// the route does.
std::string lossLocation(const RouteResult& route) {
  for (const auto& h : route.Hops) {
    // LossFrom is matched against the hop's own number, not its index in the list.
    if (h.HopNo != route.LossFrom) continue;
    if (h.Where == "your ISP") return "inside your ISP's network";
    if (h.Where == "your VPN") return "inside your VPN connection";
    if (h.Where == "destination") return "at the site itself";
    if (h.Where == "your router") return "between this computer and your router";
    // The right hop was found but its label says nothing about the place, so the position test
    // below takes over, just as it does when no hop matches.
    break;
  }
  // The last two positions count as near the site. With 10 hops listed, loss from hop 8 is on the
  // way across the internet (8 < 9), while loss from hop 9 or 10 is near the site's network.
  if (route.LossFrom < int(route.Hops.size()) - 1) return "on the way across the internet";
  return "near the site's network";
}

// A connect that waited for its SYN (or the SYN-ACK) to be sent again: the system resends
// after about 1 s, then 2 s more (3 s in all), then 4 s more. Beyond the round trip itself
// the connect then took one of those, give or take what a busy path adds.
bool retransmitted(double connectMS, double baseMS) {
  // Subtracting the plain round trip makes the windows hold for near and far sites alike. With a
  // base of 40 ms, a connect of 1060 ms leaves 1020 and counts, and one of 3040 ms leaves 3000 and
  // counts. One of 2040 ms leaves 2000, which falls between the windows and is taken as plain
  // slowness.
  const double extra = connectMS - baseMS;
  return (extra >= 800 && extra <= 1500) || (extra >= 2600 && extra <= 3800) ||
         (extra >= 6000 && extra <= 8000);
}

// The packets this run saw lost on the way to the site, as a sentence; empty when it saw
// too little to call it loss. Unanswered pings among answered ones, connects that timed
// out beside ones that worked, connects that took a retransmission's time, and probes to
// the traced destination that went unanswered.
std::string lossSeen(const Findings& f) {
  // The plain round trip: the quickest answer any check had.
  double base = 0;
  // Zero in base means that nothing has been measured yet, so a time of zero or less must not get
  // in: it would read as unset and let the next, slower time replace it.
  auto lower = [&](double ms) {
    if (ms > 0 && (base == 0 || ms < base)) base = ms;
  };
  // An average without replies means nothing, so pings take part only when at least one was
  // answered. The connect times then matter for hosts that ignore pings.
  if (f.Ping.Replies > 0) lower(f.Ping.AvgMS);
  for (double t : f.TCP.Times) lower(t);
  if (f.HTTP.OK) lower(f.HTTP.ConnectMS);
  // Only a trace that reached its destination has the site as its last hop; otherwise the last
  // entry is just some router on the way. The pointer refers into the findings and is null when
  // there is no such hop, so each use tests it first.
  const Hop* end = f.Route.Reached && !f.Route.Hops.empty() ? &f.Route.Hops.back() : nullptr;
  if (end && end->Addr != "*") lower(end->AvgMS);

  int lost = 0;
  std::vector<std::string> parts;
  // Loss is counted only beside at least one reply. A host that answers no ping at all may simply
  // not answer pings, and that is no evidence of lost packets: 0 of 5 replies adds nothing, 3 of 5
  // adds two.
  const int unanswered = f.Ping.Sent - f.Ping.Replies;
  if (f.Ping.Replies > 0 && unanswered > 0) {
    lost += unanswered;
    parts.push_back(fmt::format("{} of {} pings went unanswered", unanswered, f.Ping.Sent));
  }
  // Failures count only when another attempt connected and none of this is a refusal, since a
  // refusal is an answer and not a lost packet.
  if (f.TCP.OK && !f.TCP.Refused && f.TCP.Fails > 0) {
    lost += f.TCP.Fails;
    parts.push_back(
        fmt::format("{} of {} connection attempts timed out", f.TCP.Fails, f.TCP.Tries));
  }
  // The page request opens a connection of its own, so it joins the timed attempts below, both as
  // a candidate for slowness and in the total that the sentence names. Four attempts and one
  // request give "of 5 connections".
  int connects = int(f.TCP.Times.size());
  std::vector<double> slow;
  for (double t : f.TCP.Times)
    if (retransmitted(t, base)) slow.push_back(t);
  // A request that failed, or that has no connect time, is left out of both numbers.
  if (f.HTTP.OK && f.HTTP.ConnectMS > 0) {
    connects++;
    if (retransmitted(f.HTTP.ConnectMS, base)) slow.push_back(f.HTTP.ConnectMS);
  }
  // Each slow connect adds one to the count, even when its wait was long enough for several
  // resends. A slow connect also implies that base was measured, because every positive time
  // considered here was offered to it before.
  if (!slow.empty()) {
    lost += int(slow.size());
    if (slow.size() == 1)
      parts.push_back(fmt::format("a connection took {} where a round trip takes {}",
                                  fmtMS(slow[0]), fmtMS(base)));
    else
      parts.push_back(fmt::format(
          "{} of {} connections took {} or more where a round trip takes {}", slow.size(), connects,
          fmtMS(*std::min_element(slow.begin(), slow.end())), fmtMS(base)));
  }
  // Both bars must be met: 1 lost of 10 is 10% but a single probe, and 2 lost of 50 is only 4%. At
  // 2 of 20, which is 10%, the probes count.
  if (end && end->Lost >= 2 && end->LossPct >= 5) {
    lost += end->Lost;
    parts.push_back(
        fmt::format("{} of {} route probes to the site were lost", end->Lost, end->Sent));
  }
  // One lost packet alone is chance, unless the connect time it cost is what would
  // otherwise read as distance.
  if (lost >= 2 || (lost == 1 && f.TCP.MS >= 300)) return joinAnd(parts);
  // A single loss beside a quick connect ends here even though a sentence was already collected:
  // one unanswered ping with a 40 ms connect returns nothing. One connect that took 1050 ms,
  // leaving TCP.MS at 300 or more, is reported instead. The caller reads the empty text as no
  // loss.
  return "";
}

}  // namespace

// Used by the route rule for working sites and by the one for failing sites, so the wording must
// suit both. Callers must have checked that LossFrom is at least 1. The regions sentence is either
// empty or starts with its own space, which is why it follows the full stop directly.
std::pair<Verdict, bool> lossVerdict(const std::string& display, const RouteResult& route,
                                     const std::string& regionsSentence) {
  // This text serves as title wording and also as the key that picks the advice below. Rewording a
  // place in lossLocation without changing the comparisons here would silently drop it into the
  // ISP advice.
  auto where = lossLocation(route);
  Verdict v;
  v.Level = "bad";
  v.Title = "Packet loss starts " + where;
  v.Body = fmt::format(
      "From hop {} onwards {:.0f}% of packets are lost, and the loss continues all the way to "
      "{}.{}",
      route.LossFrom, route.LossPct, display, regionsSentence);
  // Loss inside the ISP or on the way across the internet matches none of the named places and
  // takes the last branch, which sends the user to the ISP with the hop details.
  if (where == "at the site itself" || where == "near the site's network")
    v.Todo = {"Nothing to fix on your network — the loss is close to the site.",
              "If it persists, the site's support team needs to know."};
  else if (where == "inside your VPN connection")
    v.Todo = {"Switch to another VPN server or location.",
              "Disconnect the VPN briefly and test again — if the loss goes away, it's the VPN; "
              "if not, it's your internet line."};
  else if (where == "between this computer and your router")
    v.Todo = {"Move closer to the router or use a cable.", "Restart the router."};
  else
    v.Todo = {
        "Contact your ISP and give them the hop details below — or export Monitor's PDF "
        "report.",
        "Restarting the modem sometimes helps when loss starts at its first hop."};
  return {v, true};
}

// A rule may rely on what the earlier ones have already returned, so moving one changes what the
// others can assume. The second value of the pair is true for loss on the route or seen by this
// run, a far site, a refusal, a page that never comes and an unreachable site; it is false for all
// other verdicts.
std::pair<Verdict, bool> decide(const Findings& f) {
  const auto& D = f.Tgt.Display;
  const auto& host = f.Tgt.Host;
  // A typed address has no name to look up, so the DNS rules, the certificate rule and the name
  // timing in the final summary are skipped for it.
  const bool ipTyped = !f.Tgt.IP.empty();

  // k counts the regions that were asked and w those among them that got through. Regions that
  // were not asked stay out of both, so they can neither clear nor blame the site.
  int k = 0, w = 0;
  for (const auto& r : f.Regions)
    if (r.Asked) {
      k++;
      if (r.Worked) w++;
    }
  std::string regions;
  // With no region asked the sentence stays empty and the verdicts say nothing about other places.
  // With 5 asked and 3 working it reads " It works from 3 of our 5 regions." The leading space
  // lets it be appended straight after a full stop.
  if (k > 0) {
    if (w == k)
      regions = fmt::format(" It works from all {} of our regions.", k);
    else if (w > 0)
      regions = fmt::format(" It works from {} of our {} regions.", w, k);
    else
      regions = fmt::format(" It fails from all {} of our regions too.", k);
  }
  // A 4xx status still counts as working, since the server answered; 5xx does not. The certificate
  // check is left out on purpose of this test, so a site with a bad certificate can still reach
  // the certificate rule below.
  const bool siteWorks = f.TCP.OK && f.HTTP.OK && f.HTTP.Status < 500;
  // This run's own evidence that the local link is fine: the first hop answered and lost less than
  // 5%, no connection attempt failed, and the request got a response. A silent first hop, shown as
  // "*", proves nothing and does not qualify.
  const bool cleanFirstHop = !f.Route.Hops.empty() && f.Route.Hops[0].Addr != "*" &&
                             f.Route.Hops[0].LossPct < 5 && f.TCP.OK && f.TCP.Fails == 0 &&
                             f.HTTP.OK;
  // The standing measurement of the local link is overruled when the run itself found the first
  // hop clean, so that the user's Wi-Fi or router is not blamed against fresher evidence.
  const bool localLoss = f.Loc.localLinkBad() && !cleanFirstHop;
  // The minimum of 30 packets keeps a small sample from deciding: at 30 sent, one lost is 3.3% and
  // stays below the bar, two lost is 6.7% and passes it.
  const bool inetLoss = f.Loc.InetSent >= 30 && f.Loc.InetLossPct >= 5 && !f.Loc.PingOnly;
  const bool publicOK = f.CF.ok() || f.Google.ok();
  // Cloudflare's answer is preferred and Google's is the stand-by. When neither succeeded this
  // refers to a failed answer, so it may be read only where publicOK holds.
  const DNSAnswer& pub = f.CF.ok() ? f.CF : f.Google;
  // Restricted to sites that did not work: a device on the user's network that does answer goes
  // through the rules for working sites instead. The address must be non-empty before it is
  // classified.
  const bool privateAddr = !siteWorks && !f.Tested.empty() && Private(f.Tested);
  const auto portsText = ports(f.Fallback, f.Tgt);
  // Words the failure to follow "The site". Server errors are tested before refusals and silence
  // because they carry a status to show. With rule4 set, a connection that opened without a page
  // gets its own phrase; without it, the same case reads "doesn't answer".
  auto failurePhrase = [&](bool rule4) -> std::string {
    if (f.TCP.OK && f.HTTP.OK && f.HTTP.Status >= 500)
      return fmt::format("returns errors (HTTP {})", f.HTTP.Status);
    if (f.TCP.Refused) return "refuses connections";
    if (rule4 && f.TCP.OK) return "accepts the connection but never sends a page back";
    return "doesn't answer";
  };
  // The empty check matters because an answer may hold no address, and indexing it would be
  // undefined behaviour.
  auto first = [](const DNSAnswer& a) { return a.IPs.empty() ? std::string() : a.IPs[0].text(); };
  const char* worksDirectly = siteWorks ? " and the site works when reached directly" : "";

  // 1. The name does not exist anywhere.
  if (!ipTyped && !f.Sys.ok() && !publicOK && f.Sys.NotFound && f.CF.NotFound && f.Google.NotFound)
    return {{"bad",
             D + " doesn't exist",
             "No DNS server — yours, Cloudflare or Google — knows this name, so there is nothing "
             "to connect to.",
             {"Check the spelling.",
              "If it's a company-internal site, connect to your work network or VPN first."}},
            false};

  // 2. The user's DNS is the problem.
  if (!ipTyped && publicOK && (f.Sys.sinkholed() || !f.Sys.ok())) {
    // A public resolver does know the name, so "not found" from the user's own DNS is wrong or
    // deliberate, and the verdict quotes the public address against it.
    if (!f.Sys.ok() && f.Sys.NotFound)
      return {{"bad",
               "Your DNS says " + D + " doesn't exist — but it does",
               fmt::format("Your DNS server answers \"not found\", while Cloudflare and Google "
                           "return {}{}.{}",
                           first(pub), worksDirectly, regions),
               {"Your DNS server (often the router, the ISP or a filter) is blocking or out of "
                "date for this name.",
                "Restart the router, or set your DNS to 1.1.1.1 and try again."}},
              false};
    // What remains of a failed system lookup is one that brought no usable answer, so its error
    // text is shown. Unlike the "not found" case this concerns every name, which is why the text
    // speaks of every site.
    if (!f.Sys.ok())
      return {{"bad",
               "Your DNS server isn't answering",
               fmt::format("Looking up {} with your DNS failed ({}), but Cloudflare and Google "
                           "answer instantly{}. Every site will have this problem, not just {}.",
                           host, f.Sys.Err, siteWorks ? " — and the site itself works" : "", D),
               {"Restart your router.",
                "If that doesn't help, set your DNS to 1.1.1.1 (Cloudflare) or 8.8.8.8 "
                "(Google)."}},
              false};
    // From here the system lookup did succeed, so its answer must be a sinkhole address. Both
    // addresses are shown side by side as proof of the blocking.
    return {{"bad",
             D + " is blocked by your DNS",
             fmt::format("Your DNS server answers {} for this site, so your computer never even "
                         "tries to connect. Cloudflare and Google return the real address "
                         "({}){}.{}",
                         first(f.Sys), first(pub),
                         siteWorks ? " — and the site works when reached directly" : "", regions),
             {"Something on your network is filtering this site: a router or parental-control "
              "filter, Pi-hole or ad-blocker, security software or your ISP.",
              "If it shouldn't be blocked, allow-list it there — or set your DNS to 1.1.1.1 to "
              "confirm."}},
            false};
  }

  // The name could not be looked up anywhere, and not because it does not exist: a DNS
  // server that does not answer says nothing about the spelling, and nothing was there to
  // connect to.
  if (!ipTyped && !f.Sys.ok() && !publicOK) {
    // Rule 1 has taken the case where all three said "not found", and no lookup succeeded, so here
    // at least one server gave no clear answer. A partial "not found" is therefore worded as
    // "doesn't seem to exist".
    const bool publicSaysNone = f.CF.NotFound || f.Google.NotFound;
    if (f.Sys.NotFound || publicSaysNone)
      return {{"bad",
               D + " doesn't seem to exist",
               fmt::format("{} answers \"not found\" for this name, and no other DNS server "
                           "could be asked to confirm it, so there is nothing to connect to.",
                           f.Sys.NotFound ? "Your DNS server" : "A public DNS server"),
               {"Check the spelling.",
                "If it's a company-internal site, connect to your work network or VPN first."}},
              false};
    // No server said "not found", so nothing suggests a misspelling and the advice is about the
    // connection. An empty error is replaced so that the parentheses in the text are never blank.
    return {
        {"bad",
         "DNS isn't answering — " + D + " can't be looked up",
         fmt::format("Looking up {} got no answer from your DNS ({}), and Cloudflare and Google "
                     "couldn't be reached either, so the name can't be turned into an "
                     "address. The name may be right — DNS isn't answering, for every site, "
                     "not just {}.",
                     host, f.Sys.Err.empty() ? "no answer" : f.Sys.Err, D),
         {"Restart your router.",
          "If the Overview shows nothing answering past your router either, the internet "
          "connection itself is down — check the modem or call your ISP."}},
        false};
  }

  // 3. Down everywhere.
  if (!siteWorks && w == 0 && k > 1)
    return {{"bad", D + " is down from everywhere we checked",
             fmt::format("The site {} — from here and from all {} of our regions. Your connection "
                         "isn't the problem.",
                         failurePhrase(false), k),
             kSiteDownTodo},
            false};

  // 4. Failing from other regions too.
  if (!siteWorks && k > 0 && w < k) {
    // Reached when some regions fail and some work, or when the only region asked failed; two or
    // more that all fail were taken by rule 3. If every asked region works, both rules are passed
    // over and the search turns to the user's side.
    std::vector<std::string> failed, worked;
    // Splits the asked regions by name for the text. One that worked but needed 5000 ms or more is
    // listed among the working ones with its time, so a struggling site is not presented as fine
    // there.
    for (const auto& r : f.Regions) {
      if (!r.Asked) continue;
      if (!r.Worked)
        failed.push_back(r.Name);
      else if (r.MS >= 5000)
        worked.push_back(fmt::format("{} (only slowly — {})", r.Name, fmtMS(r.MS)));
      else
        worked.push_back(r.Name);
    }
    std::string still =
        worked.empty() ? "" : " It still gets through from " + joinAnd(worked) + ".";
    return {{"bad", D + " is having problems — not your connection",
             fmt::format("The site {} from here, and it fails from {} of our {} regions too ({}) — "
                         "servers on other networks in other countries, so your firewall, VPN or "
                         "internet provider can't be the cause.{}",
                         failurePhrase(true), k - w, k, joinAnd(failed), still),
             kSiteDownTodo},
            false};
  }

  // 5. The user's own link loses packets.
  if (localLoss) {
    // Placed after the regional rules, so a site that also fails elsewhere is not blamed on the
    // user's link. It applies even when the site works, because loss this close to the computer
    // would distort the finer measurements below.
    Verdict v;
    v.Level = "bad";
    v.Title = "It's not " + D +
              (f.Loc.WifiConnected ? " — your Wi-Fi is dropping packets"
                                   : " — your connection is dropping packets");
    v.Body = fmt::format(
        "{:.0f}% of packets are being lost {}, right now. Every site and app suffers, not just "
        "{}.{}",
        f.Loc.GwLossPct,
        f.Loc.WifiConnected ? "on your Wi-Fi, between this computer and your router"
                            : "between this computer and your router",
        D, regions);
    if (f.Loc.WifiConnected)
      v.Todo = {"Move closer to the router, or use a cable.",
                "If others on the same Wi-Fi are fine, turn Wi-Fi off and on on this computer."};
    else
      v.Todo = {"Restart the router.",
                "If others on the same network are fine, restart this computer's network "
                "connection."};
    return {v, false};
  }

  // 6. A service that is not a website.
  if (f.NotWebsite && f.TCP.OK)
    return {{"ok",
             fmt::format("Port {} on {} is open — it's a service, not a website", f.Tgt.Port, D),
             fmt::format("The connection opens in {} and something answers, but it doesn't speak "
                         "web (http or https) — normal for services like SSH, remote desktop, "
                         "mail or databases. The network path to it is fine.",
                         fmtMS(f.TCP.MS)),
             {"If an app can't connect, check its own settings — address, port, user name or "
              "key.",
              "If it should be a website, check the port number."}},
            false};

  // 7 and 8. A device on the user's own network.
  if (privateAddr) {
    // Rule 5 has ruled out a lossy local link, so the fault is looked for in the device or its
    // service.
    auto addr = f.Tested.text();
    // A refusal proves that something at the address is switched on and answering. When port 80
    // was tried too, a refusal on 443 counts just as much, whatever the main connection result
    // holds. This softer verdict must come before the one for a silent device.
    if (f.TCP.Refused || (f.Fallback.Tried80 && f.Fallback.TCP443.Refused))
      return {{"warn",
               D + " is reachable, but nothing is listening on " + portsText,
               fmt::format("The device at {} answered and turned the connection away — so it's "
                           "switched on and reachable, but no service is running on {}.",
                           addr, portsText),
               {"Check the service (web server, app) on that device is running.",
                fmt::format("Check the port — if it uses another one, enter it like {}:8080, or "
                            "http://{} for plain web.",
                            addr, addr)}},
              false};
    return {{"bad",
             D + " isn't answering",
             fmt::format("{} is a private address — a device on your own network or reachable "
                         "only over a VPN — and nothing answered on {}.",
                         addr, portsText),
             {"Check the device is switched on and connected.",
              "If it's a work system, connect to your company network or VPN first.",
              "Check the address and port are right."}},
            false};
  }

  // Every path in this block returns, the last without a condition, so rules 19 to 23 see only
  // sites that did not work. Within it, causes that explain slowness, such as loss, come before
  // the slowness verdicts themselves.
  if (siteWorks) {
    // 9. Certificate problems.
    if (f.TCP.OK && f.Tgt.Scheme == "https" && !ipTyped && !f.TLS.OK) {
      // Only the three states tested here produce a verdict. A failed check with another state
      // falls through to the later rules.
      if (f.TLS.State == "expired")
        return {{"bad",
                 D + "'s security certificate has expired",
                 "Browsers block the site because " + f.TLS.Detail +
                     ". This is the site's problem, not your connection.",
                 {"Nothing to fix on your side — the site's owner has to renew it.",
                  "Check this computer's date and time are correct."}},
                false};
      // A warning and not an error, because such interception is often intended on work computers.
      // The issuer is quoted only when the check supplied one, so the sentence also reads
      // correctly without it.
      if (f.TLS.State == "untrusted")
        return {{"warn",
                 "Your connection to " + D + " is being intercepted",
                 fmt::format("The site presents a certificate issued{}, which isn't a trusted "
                             "public authority. That usually means security software, a company "
                             "proxy or a network filter is inspecting your encrypted traffic.{}",
                             f.TLS.Issuer.empty() ? "" : " by \"" + f.TLS.Issuer + "\"", regions),
                 {"On a work computer this is often intentional — ask IT if unsure.",
                  "On a personal computer, check antivirus \"web protection\" or a "
                  "parental-control filter."}},
                false};
      if (f.TLS.State == "wrong-name")
        return {{"bad",
                 D + " presents a certificate for a different name",
                 "The secure connection fails because the certificate doesn't match " + host + "." +
                     regions,
                 {"Check the address — a typo can land on a different site.",
                  "If it's a work site, the address may need to be the full name."}},
                false};
    }
    // 10. Loss along the route.
    if (f.Route.LossFrom >= 1) return lossVerdict(D, f.Route, regions);
    // 11. Loss beyond the router.
    if (inetLoss) {
      // A bad local link has returned at rule 5, unless the trace's first hop cleared it, so this
      // loss is placed beyond the router. With a VPN the tunnel and the line beneath it cannot be
      // told apart from here, hence the advice to test again without it.
      if (f.Loc.ViaVPN)
        return {{"bad",
                 "Your VPN connection is losing packets",
                 fmt::format("{} loads, but {:.0f}% of packets to the internet are being lost — "
                             "past your router, on the VPN connection (the VPN's servers, or the "
                             "internet line beneath them). Everything online feels slow or "
                             "choppy, not just {}.",
                             D, f.Loc.InetLossPct, D),
                 {"Switch to another VPN server or location.",
                  "Disconnect the VPN briefly and test again — if the loss goes away, it's the "
                  "VPN; if not, it's your internet line."}},
                false};
      return {{"bad",
               "Your internet connection is losing packets",
               fmt::format("{} loads, but {:.0f}% of packets to the internet are being lost — "
                           "past your router, so inside your ISP. Everything online feels slow "
                           "or choppy, not just {}.",
                           D, f.Loc.InetLossPct, D),
               {"Restart the modem and router.",
                "If it continues, contact your ISP — Monitor's PDF report has the evidence."}},
              false};
    }
    // Loss this run saw itself. A lost packet waits a second or more to be sent again,
    // which reads as distance or a slow server when that wait is taken for a round trip.
    if (auto seen = lossSeen(f); !seen.empty()) {
      // The route and the standing internet measurement have passed by now, so this catches loss
      // that shows only in the run's own checks. It must precede the rules for slow and distant
      // sites, which would misread resend waits.
      Verdict v;
      v.Level = "bad";
      v.Title = D + " works, but packets to it are being lost";
      std::string mon;
      // The bar is 1% here against 5% in the rule above, because this only supports loss already
      // seen: 1 of 30 packets, 3.3%, is enough to mention. The router is asked first, since loss
      // there also shows up in everything beyond it.
      if (f.Loc.GwSent >= 20 && !f.Loc.routerSilent() && f.Loc.GwLossPct >= 1)
        mon = fmt::format(
            " Monitor sees {:.0f}% of packets to your router lost over the last "
            "minute, so it starts on your own connection.",
            f.Loc.GwLossPct);
      else if (f.Loc.InetSent >= 30 && f.Loc.InetLossPct >= 1 && !f.Loc.PingOnly)
        mon = fmt::format(
            " Monitor sees {:.0f}% of packets to the internet lost over the last minute.",
            f.Loc.InetLossPct);
      // The text is known to be non-empty. It starts with a digit, which stays as it is, or with
      // "a connection", which becomes "A connection". The cast is needed because toupper is
      // undefined for negative character values.
      seen[0] = char(std::toupper(static_cast<unsigned char>(seen[0])));
      v.Body = fmt::format(
          "{}. Each lost packet waits a second or more to be sent again, so pages stall — "
          "that's packet loss, not distance.{}{}",
          seen, mon, regions);
      v.Todo = {f.Loc.WifiConnected ? "Move closer to the router or use a cable, then check again."
                                    : "Restart the router and modem, then check again.",
                "If it continues, contact your ISP — Monitor's PDF report has the evidence."};
      return {v, true};
    }
    // 12. A slow server.
    if (f.HTTP.WaitMS >= 1500 && f.HTTP.WaitMS > 4 * f.TCP.MS) {
      // The wait must also exceed four times the connect time, so that distance is not blamed on
      // the server. A 50 ms connect with a 1550 ms wait lands here; a 400 ms connect with the same
      // wait does not, as 4 × 400 is 1600, and becomes the far-away case.
      int s = 0;
      for (const auto& r : f.Regions)
        if (r.Asked && r.Worked && r.MS >= 1500) s++;
      // The usual regions sentence gives way to a count of regions that saw a slow load, since
      // working from elsewhere would not show whose fault the slowness is. With none slow, the
      // text makes no such claim.
      return {{"warn",
               D + " is slow — not your connection",
               fmt::format("Everything up to the server is fast (connected in {}), then the "
                           "server takes {} to start answering.{}",
                           fmtMS(f.TCP.MS), fmtMS(f.HTTP.WaitMS),
                           s > 0 ? fmt::format(" Our servers see it slow too ({} of {} regions), "
                                               "so it's the site, not you.",
                                               s, k)
                                 : ""),
               {"Nothing to fix on your network.",
                fmt::format("If it's a work app, tell its owner: \"server response time {}, "
                            "network time {}\".",
                            fmtMS(f.HTTP.WaitMS), fmtMS(f.TCP.MS))}},
              false};
    }
    // 13. Far away.
    if (f.TCP.MS >= 300)
      return {{"warn",
               D + " works, but it's far away or the route is slow",
               fmt::format("Each round trip to the site takes {}, so every page load waits on "
                           "several of those.{}",
                           fmtMS(f.TCP.MS), regions),
               {"If it used to be faster, a VPN or proxy may be routing traffic the long way.",
                "Otherwise it's distance — nothing on your network to fix."}},
              true};
    // 14. Plain web only.
    if (f.Fallback.Used80) {
      // The address is classified afresh because privateAddr is false for any working site. Plain
      // web is normal on a local device and earns an "ok", while the same on a public address is a
      // warning.
      if (Private(f.Tested))
        return {{"ok",
                 D + " works — as plain web on port 80",
                 fmt::format("Nothing answers on secure port 443, but the device serves plain "
                             "web on port 80 (HTTP {} in {}). That's normal for routers, "
                             "printers, NAS boxes and cameras.",
                             f.HTTP.Status, fmtMS(f.HTTP.TotalMS)),
                 {"Open it as http://" + host + " (not https://)."}},
                false};
      return {{"warn",
               D + " only works as plain web (http), not secure",
               fmt::format("Secure port 443 doesn't connect, but port 80 answers (HTTP {} in {}). "
                           "Browsers that insist on https show an error, and anything sent is "
                           "unencrypted.{}",
                           f.HTTP.Status, fmtMS(f.HTTP.TotalMS), regions),
               {"Only use http://" + host + " on a network you trust, and don't enter passwords.",
                "The site's owner needs to turn on https."}},
              false};
    }
    // 15–17. What the status code says.
    if (f.HTTP.Status == 404)
      return {{"info",
               D + " works — but that page doesn't exist",
               "The site answers normally, but returns HTTP 404 (not found) for this address.",
               {"Check the full address, or start from the site's home page."}},
              false};
    // An answer with a sign-in or refusal code still proves that the path works. Other codes below
    // 500 without a rule of their own, such as 400, go on to the final summary, which names the
    // status.
    if (f.HTTP.Status == 401 || f.HTTP.Status == 403)
      return {{"ok",
               D + " is reachable and answering",
               fmt::format("The site answers in {} with HTTP {} — it wants a sign-in, or refuses "
                           "automated checks like this one. Your connection to it is fine.{}",
                           fmtMS(f.HTTP.TotalMS), f.HTTP.Status, regions),
               {"If the browser still fails, sign out and back in, or try a private window."}},
              false};
    if (f.HTTP.Status == 429)
      return {{"warn",
               D + " is limiting requests",
               "The site answers with HTTP 429 (too many requests) — it's rate-limiting your "
               "network. Your connection is fine.",
               {"Wait a few minutes and try again.",
                "On a shared network (office, VPN), others may be using up the limit."}},
              false};
    // 18. Everything passed. The route is called loss-free only when no hop lost a probe.
    bool routeClean = !f.Route.Hops.empty();
    // Silent hops are skipped, so a router that ignores probes does not spoil the claim, but one
    // lost probe at an answering hop does, even though it was too little for the loss rules. An
    // empty route is not called clean either.
    for (const auto& h : f.Route.Hops)
      if (h.Addr != "*" && h.Lost > 0) routeClean = false;
    std::vector<std::string> checks;
    // For a typed name the system lookup is known to have succeeded here, because every failed one
    // returned in the DNS rules, so its time is meaningful.
    if (!ipTyped) checks.push_back("its name resolved in " + fmtMS(f.Sys.MS));
    // Breaks the request into its stages for the summary. The secure setup appears only for https
    // with a measured time, so a plain http request shows just connecting and server.
    std::vector<std::string> parts{"connecting " + fmtMS(f.HTTP.ConnectMS)};
    if (f.Tgt.Scheme == "https" && f.HTTP.TLSMS > 0)
      parts.push_back("secure setup " + fmtMS(f.HTTP.TLSMS));
    parts.push_back("server " + fmtMS(f.HTTP.WaitMS));
    std::string joined;
    // The separator goes before each part except the first, so two parts give one plus sign and
    // three give two.
    for (size_t i = 0; i < parts.size(); i++) joined += (i ? " + " : "") + parts[i];
    checks.push_back(fmt::format("the request took {} ({}), returning HTTP {}",
                                 fmtMS(f.HTTP.TotalMS), joined, f.HTTP.Status));
    // The fallback for a working site in which no rule found a fault. It speaks of completed
    // checks only, and mentions the route just when routeClean holds.
    return {
        {"ok",
         D + " is reachable from your connection",
         fmt::format("All completed checks passed: {}.{}{} If it still doesn't work for you, "
                     "the cause is likely in the browser or the app, not the network.",
                     joinAnd(checks),
                     routeClean ? " No packet loss was detected along the route." : "", regions),
         {"Open " + D + " in a private or incognito window.",
          "Temporarily turn off browser extensions that might interfere with it.",
          "Check whether a VPN or proxy setting affects access."}},
        false};
  }

  // 19. Loss along the route.
  if (f.Route.LossFrom >= 1) return lossVerdict(D, f.Route, regions);
  // 20. Refused.
  if (f.TCP.Refused)
    return {{"bad", D + " refuses connections from your network",
             fmt::format("Connections on {} were actively rejected.{} Something between you and "
                         "the site — a firewall, VPN, security software or your ISP — is "
                         "blocking it, or the site blocks your network.",
                         portsText, regions),
             kPathTodo},
            true};
  // 21. Server errors.
  if (f.TCP.OK && f.HTTP.OK)
    return {{"bad",
             D + " returns errors for you",
             fmt::format("The site answers with HTTP {}.{} The server or network edge you reach is "
                         "having trouble.",
                         f.HTTP.Status, regions),
             {"Try again in a few minutes.",
              "If it persists, the site's support team needs to know (the time and error code "
              "help)."}},
            false};
  // 22. No page.
  if (f.TCP.OK)
    return {
        {"bad",
         D + " doesn't load from here",
         "The connection opens, but the site never sends a page back." + regions,
         {"Try with your VPN or proxy off.", "Check security software that inspects web traffic."}},
        true};
  // 23. Unreachable.
  return {{"bad", D + " can't be reached from your network",
           fmt::format("Connections on {} time out — nothing answers.{} Something on the way is "
                       "dropping the traffic: a firewall, VPN, security software or your ISP.",
                       portsText, regions),
           kPathTodo},
          true};
}

}  // namespace velora::diagnose
