/*
 * Builds the report by reading the store one section at a time and appending HTML to a single
 * string, in the order the reader sees it. buildReport fixes the window and the chart step once
 * and uses them for its queries, while groupEvents folds repeated events into the rows of the
 * events table. A failed query turns into an empty value through or0 or pts, so the sections after
 * it are still written. Text from the data goes through data() first, to hide details, and is
 * escaped last. The small helpers differ in whether they escape, so check that before passing them
 * new text.
 */
#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/buildinfo.h"
#include "base/target_kind.h"
#include "report/chart.h"
#include "report/html.h"
#include "store/series.h"
#include "store/stats.h"
#include "verdict/advice.h"

namespace velora::report {
namespace {

using K = TargetKind::Class;

// Lower is worse. Any severity other than "bad" or "warn" ranks with the mildest.
int severityRank(const std::string& s) {
  if (s == "bad") return 0;
  if (s == "warn") return 1;
  return 2;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Goes through microseconds to keep the fraction: 1234 µs gives 1.234, where a cast straight to
// milliseconds would give 1.
double ms(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

// The logo of the page: the pulse line and its dot on a dark rounded square.
std::string logo(int px) {
  // The viewBox stays at 40 by 40 while px sets width and height, so the same drawing scales to
  // the 40 px header and the 18 px footer.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 40 "
      "40\" style=\"flex:none\"><rect width=\"40\" height=\"40\" rx=\"9\" fill=\"#0F172A\"/>"
      "<g transform=\"translate(4 8)\"><polyline points=\"1,13 7,13 10,5 14,20 18,9 21,13 25,13\" "
      "fill=\"none\" stroke=\"#09A4EC\" stroke-width=\"2.2\" stroke-linejoin=\"round\" "
      "stroke-linecap=\"round\"/><circle cx=\"28\" cy=\"13\" r=\"2.6\" "
      "fill=\"#09A4EC\"/></g></svg>",
      px);
}

// The text is a fmt format string, so each literal brace of the CSS must be doubled; {0} is its
// one placeholder. The table-header-group rule repeats a table's head on every printed page, and
// the break rules keep rows and charts whole and headings with what follows them.
std::string styleSheet() {
  return fmt::format(R"css(
body{{font:14px -apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:#1a2330;max-width:860px;margin:24px auto;padding:0 16px}}
h1{{font-size:20px;margin:0}}
h2{{font-size:15px;margin:22px 0 8px;padding-bottom:4px;border-bottom:1px solid #d6dee6}}
a{{color:#1d8fd6;text-decoration:none}}
.head{{display:flex;align-items:center;gap:12px}}
.meta{{color:#5b6b7a;font-size:12.5px;margin:6px 0}}
.note{{color:#5b6b7a;font-size:11.5px;max-width:62em;margin-top:2px}}
.foot{{color:#5b6b7a;font-size:11.5px;border-top:1px solid #d6dee6;margin-top:28px;padding-top:10px}}
.made{{display:flex;align-items:center;gap:6px;margin-top:8px}}
.muted{{color:#97a6b4}}
.bad{{color:#c0392b;font-weight:bold}}
.mono{{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:12px}}
table{{width:100%;border-collapse:collapse;font-size:13px;margin:4px 0}}
th{{color:#5b6b7a;text-transform:uppercase;font-size:11px;font-weight:600;text-align:left;padding:5px 6px;border-bottom:1px solid #d6dee6}}
td{{padding:5px 6px;border-bottom:1px solid #e8edf2;font-variant-numeric:tabular-nums;vertical-align:top}}
thead{{display:table-header-group}}
tr,svg{{break-inside:avoid;page-break-inside:avoid}}
svg{{display:block}}
h1,h2{{break-after:avoid;page-break-after:avoid}}
.meta,.note{{break-before:avoid;page-break-before:avoid}}
*{{-webkit-print-color-adjust:exact;print-color-adjust:exact}}
@page{{margin:12mm 12mm 16mm 12mm;@bottom-center{{content:"Velora Monitor · {0} · page " counter(page) " of " counter(pages);font-size:9px;color:#5b6b7a}}}}
@media print{{body{{margin:0 auto;padding:0}}}}
)css",
                     kProductPage);
}

// Escapes its text, so callers pass it plain; escaping it beforehand would show the references to
// the reader.
std::string h2(const std::string& text) {
  return "<h2>" + escapeHTML(text) + "</h2>\n";
}

// Writes its text as it is, so that callers can use tags in it. Anything that comes from data must
// be escaped by the caller.
std::string meta(const std::string& text) {
  return "<div class=\"meta\">" + text + "</div>\n";
}

// Leaves the table and its body open: the caller adds the rows and then the closing tags. Column
// names are not escaped.
std::string tableHead(std::initializer_list<const char*> cols) {
  std::string out = "<table><thead><tr>";
  for (const char* c : cols) out += fmt::format("<th>{}</th>", c);
  return out + "</tr></thead><tbody>\n";
}

std::string chart(const std::string& heading, const std::vector<ChartSeries>& s,
                  const std::string& unit, int step) {
  return h2(heading) + svgChart(s, unit, step) + "\n";
}

// A failed query becomes an empty series, which callers treat the same as a window without data.
std::vector<store::SeriesPoint> pts(const Result<store::Series>& r) {
  return r ? *r : store::Series{};
}

// The summary table's row: the loss cell is red when judged and at least 2 %.
std::string summaryRow(const std::string& label, double avgMs, double lossPct, int sent,
                       bool judged) {
  // The label is escaped here. With judged false the loss figure still appears, but not in red.
  return fmt::format("<tr><td>{}</td><td>{:.1f} ms</td><td{}>{:.2f}%</td><td>{}</td></tr>\n",
                     escapeHTML(label), avgMs, judged && lossPct >= 2 ? " class=\"bad\"" : "",
                     lossPct, sent);
}

// One path table to come: kind is the key for the store's hop query, label the plain text of the
// heading.
struct Section {
  std::string kind;
  std::string label;
};

}  // namespace

// Makes one pass over the events and relies on their order, newest first: the first event seen
// with a title supplies the group's detail and its last time, and later ones can only move first
// back, raise the severity and add to the count and active time.
std::vector<Group> groupEvents(const std::vector<store::Event>& events, SysTime now) {
  std::vector<Group> groups;
  std::map<std::string, size_t> byTitle;
  for (const auto& e : events) {
    // The map holds positions in the vector, not pointers, because the vector may move its groups
    // as it grows. For a new title the position is that of the group pushed just below.
    auto [it, fresh] = byTitle.try_emplace(e.Title, groups.size());
    if (fresh) {
      Group g;
      g.title = e.Title;
      g.severity = e.Severity;
      g.detail = verdict::plainDetail(e.Kind, e.Detail);
      g.first = g.last = e.TS;
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    ++g.n;
    if (e.TS < g.first) g.first = e.TS;
    if (severityRank(e.Severity) < severityRank(g.severity)) g.severity = e.Severity;
    // An event that has not been cleared counts as active up to now and marks the whole group as
    // still active.
    SysTime end = now;
    if (e.ClearedTS)
      end = *e.ClearedTS;
    else
      g.stillActive = true;
    // Durations are added up even where events overlap: two of 10 and 20 minutes give 30. An event
    // that does not end after its start adds nothing.
    if (end > e.TS) g.active += end - e.TS;
  }
  // Being stable, the sort leaves groups of equal severity and count in the order of their newest
  // event. A "bad" group with 1 event comes before a "warn" group with 50.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const int ra = severityRank(a.severity), rb = severityRank(b.severity);
    if (ra != rb) return ra < rb;
    return a.n > b.n;
  });
  return groups;
}

// in.st must not be null, since it is dereferenced without a test. The sections are independent of
// each other except where a value such as benign or wifi is used again further down.
std::string buildReport(const Inputs& in, int minutes) {
  // The moment comes from the input and not from the clock, so the header, the start of the window
  // and the length of open events all agree.
  const SysTime now = in.now;
  const SysTime since = now - std::chrono::minutes(minutes);
  // Seconds per chart point: windows of up to six hours use 30, longer ones 300. That makes 720
  // points for six hours and 2016 for seven days.
  const int step = minutes <= 360 ? 30 : 300;
  const Duration bucket = std::chrono::seconds(step);
  // The keys of the store's ping queries. The google target alone stands for the internet in the
  // latency chart and the jitter figure, while the summary row and the loss chart use the separate
  // internet queries.
  const std::string gw(kindName(K::Gateway)), isp(kindName(K::ISPHop)),
      google(kindName(K::DNSGoogle));

  std::string out;
  // Reserves room up front so that the many appends rarely have to move the text.
  out.reserve(256 * 1024);

  // Head and header.
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Velora Monitor report</title><style>";
  out += styleSheet();
  out += "</style></head><body>\n";
  out += fmt::format(
      "<div class=\"head\">{}<div><h1>Velora Monitor — network report</h1><div class=\"meta\">"
      "<a href=\"{}\">{}</a> · free network monitoring for Mac, Windows and Linux</div></div>"
      "</div>\n",
      logo(40), kProductPage, kProductPage);
  // meta does not escape, so the host name is escaped here; when details are hidden a fixed text
  // takes its place.
  out += meta(fmt::format("Window: <b>{}</b> ({} → {}) · Machine: {}", windowWords(minutes),
                          shortStamp(since), zonedStamp(now),
                          in.hide ? kThisComputer : escapeHTML(in.hostName)));
  // A text of the data as it is to be shown: hidden details taken out when asked.
  auto data = [&](std::string s) { return in.hide ? anonymizeWith(s, *in.hide) : s; };

  store::Store* st = in.st;
  // Gives a query's value, or the fallback if the query failed.
  auto or0 = [](auto r, auto fallback) { return r ? *r : fallback; };

  // Connection summary.
  const auto gwS = or0(store::PingStats(*st, gw, since), store::LossStat{});
  const auto ispS = or0(store::PingStats(*st, isp, since), store::LossStat{});
  const auto inetS = or0(store::InetStats(*st, since), store::LossStat{});
  const auto udpS = or0(store::UDPStats(*st, since), store::UDPWindow{});
  // Loss at the ISP hop that does not reach the destination. With 5% at the hop and 0.4% on the
  // internet path this is true: the hop's cell is not red and the note below the table explains
  // why. With 5% and 3% it is false and both cells are red.
  const bool benign = ispS.Sent > 0 && ispS.LossPct() >= 2 && inetS.LossPct() < 2;
  out += h2("Connection summary");
  // The reason may contain details from the data, so it is passed through data() before it is
  // escaped.
  if (in.grade)
    out += meta(
        "Connection now: <b>" + escapeHTML(in.grade->Word) + "</b>" +
        (in.grade->Reason.empty() ? std::string() : " — " + escapeHTML(data(in.grade->Reason))));
  out += tableHead({"Segment", "Avg RTT", "Packet loss", "Probes"});
  out += summaryRow("Router (gateway)", ms(gwS.AvgRTT), gwS.LossPct(), gwS.Sent, true);
  if (ispS.Sent > 0)
    out += summaryRow(in.viaVPN ? "First hop past this computer (VPN on now)" : "ISP first hop",
                      ms(ispS.AvgRTT), ispS.LossPct(), ispS.Sent, !benign);
  out += summaryRow("Internet (best of 3 anchors)", ms(inetS.AvgRTT), inetS.LossPct(), inetS.Sent,
                    true);
  // The row is left out when the window has no UDP probes, since a loss of 0% would then say
  // nothing.
  if (udpS.Sent > 0)
    out += summaryRow(udpS.Region.empty()
                          ? std::string("Real-time (UDP) to the test server")
                          : "Real-time (UDP) to the " + upper(udpS.Region) + " test server",
                      udpS.AvgMS, udpS.LossPct(), udpS.Sent, true);
  out += "</tbody></table>\n";
  // Must come after the closing tags of the table, as the note is a block of its own and not a
  // row.
  if (benign)
    out += fmt::format(
        "<div class=\"note\">The ISP first hop shows {:.2f}% loss while the end-to-end internet "
        "path lost {:.2f}%. Routers rate-limit the ICMP they generate for themselves far more "
        "than the traffic they forward, so loss that does not continue to the destination is a "
        "measurement artifact rather than dropped traffic. It is listed for completeness and is "
        "not counted as a fault.</div>\n",
        ispS.LossPct(), inetS.LossPct());

  // Charts.
  out += chart("Latency over time",
               {{"router", "#22a055", pts(store::PingSeries(*st, gw, since, bucket))},
                {"internet", "#1d8fd6", pts(store::PingSeries(*st, google, since, bucket))}},
               "ms", step);
  out += chart("Internet packet loss over time",
               {{"loss", "#c0392b", pts(store::LossSeriesInet(*st, since, bucket))}}, "%", step);
  // The loss series decides for both call quality charts: if it is empty, the jitter chart is
  // skipped as well.
  if (auto udpLoss = pts(store::UDPSeries(*st, "loss", since, bucket)); !udpLoss.empty()) {
    out += chart("Call quality — real-time (UDP) packet loss over time",
                 {{"UDP loss", "#c0392b", std::move(udpLoss)}}, "%", step);
    out += chart("Call quality — real-time (UDP) jitter over time",
                 {{"jitter", "#8e6fd8", pts(store::UDPSeries(*st, "jitter", since, bucket))}}, "ms",
                 step);
  }
  const auto wifi = or0(store::WifiStats(*st, since), store::WifiWindow{});
  if (wifi.Connected) {
    // A line needs at least two points, so a single reading draws no chart. The advice on signal
    // levels is tied to the chart and goes with it.
    if (auto sig = pts(store::WifiSeries(*st, since, bucket)); sig.size() > 1) {
      out += chart("Wi-Fi signal strength over time", {{"signal dBm", "#8e6fd8", std::move(sig)}},
                   "", step);
      out += meta(
          "Closer to 0 is stronger: above −60 dBm excellent, −60 to −70 good, −70 to −75 fair, "
          "below −75 weak.");
    }
  }

  // Figures line.
  const double jitter = or0(store::PingJitterMS(*st, google, since), 0.0);
  const auto dns = or0(store::DNSStats(*st, since), store::DNSWindow{});
  std::string figures =
      fmt::format("Jitter (internet): {:.1f} ms · DNS: {}/{} lookups ok, avg {:.0f} ms", jitter,
                  dns.OK, dns.Sent, dns.AvgMS);
  // An average of 0 stands for a driver that reports no signal, and is put into words instead of
  // being printed as 0 dBm.
  if (wifi.Connected)
    figures += wifi.AvgRSSI != 0
                   ? fmt::format(" · Wi-Fi signal avg: {} dBm", wifi.AvgRSSI)
                   : std::string(" · Wi-Fi (signal not reported by this computer's driver)");
  out += meta(figures);

  // This machine.
  out += chart("This machine — CPU and memory over time",
               {{"CPU %", "#d68910", pts(store::SysSeries(*st, since, bucket))},
                {"memory %", "#16a085", pts(store::MemSeries(*st, since, bucket))}},
               "%", step);
  out += chart("This machine — network usage over time",
               {{"download Mbps", "#1d8fd6", pts(store::NetSeries(*st, "rx", since, bucket))},
                {"upload Mbps", "#c2588f", pts(store::NetSeries(*st, "tx", since, bucket))}},
               "", step);
  const auto sys = or0(store::SysStats(*st, since), store::SysWindow{});
  out += meta(fmt::format(
      "Peak CPU {:.0f}%, peak memory {:.0f}% in this window. If network symptoms coincide with "
      "CPU/memory saturation or heavy transfers here, the cause may be this machine rather than "
      "the connection — flat lines here rule that out.",
      sys.MaxCPU, sys.MaxMem));

  // Detected events.
  out += h2("Detected events");
  const auto events = or0(st->EventsSince(since), std::vector<store::Event>{});
  if (events.empty()) {
    out += meta("None in this window.");
  } else {
    // Grouping uses the titles as stored, and details are hidden only afterwards. Two titles that
    // read the same once hidden therefore keep separate rows.
    auto groups = groupEvents(events, now);
    for (auto& g : groups) {
      g.title = data(std::move(g.title));
      g.detail = data(std::move(g.detail));
    }
    out += tableHead({"What happened", "Severity", "Times", "First", "Last", "Time active"});
    // The active time is escaped too, because it can be "< 1m".
    for (const auto& g : groups)
      out += fmt::format(
          "<tr><td>{}<div class=\"note\">{}</div></td><td{}>{}</td><td>{}</td><td>{}</td>"
          "<td>{}</td><td>{}</td></tr>\n",
          escapeHTML(g.title), escapeHTML(g.detail), g.severity == "bad" ? " class=\"bad\"" : "",
          escapeHTML(g.severity), g.n, shortStamp(g.first), shortStamp(g.last),
          escapeHTML(activeText(g.active, g.stillActive)));
    out += "</tbody></table>\n";
    out += meta(fmt::format(
        "{} events of {} kinds in this window, grouped; the latest detail is shown under each.",
        events.size(), groups.size()));
  }

  // Monitored applications.
  if (!in.apps.empty()) {
    // A copy, because the inputs are const and both the names and the order change below.
    auto apps = in.apps;
    for (auto& a : apps) {
      a.name = data(std::move(a.name));
      a.checkLabel = data(std::move(a.checkLabel));
    }
    // Sorts after the names were passed through data(), so the order follows the names as shown.
    std::stable_sort(apps.begin(), apps.end(),
                     [](const AppInfo& a, const AppInfo& b) { return a.name < b.name; });
    out += h2("Monitored applications");
    out += tableHead(
        {"Application", "Check", "Reachable", "Avg response", "DNS", "TCP", "SSL", "Server wait"});
    for (const auto& a : apps) {
      // The same key is built again for the charts below; it must match the one the application's
      // probes are stored under.
      const std::string kind = TargetKind::app(a.id).name();
      const auto p = or0(store::PingStats(*st, kind, since), store::LossStat{});
      // An application without probes in the window gets no row.
      if (p.Sent <= 0) continue;
      // Dashes fill the last four columns for checks without HTTP phases. Any replacement must
      // also have exactly four cells to stay in line with the table's head.
      std::string phases = "<td>—</td><td>—</td><td>—</td><td>—</td>";
      if (a.type == "http") {
        const auto h = or0(store::AppHTTPStats(*st, kind, since), store::AppHTTPAvg{});
        if (h.Samples > 0)
          phases = fmt::format(
              "<td>{:.1f} ms</td><td>{:.1f} ms</td><td>{:.1f} ms</td><td>{:.1f} ms</td>", h.DNSMS,
              h.TCPMS, h.TLSMS, h.LatMS);
      }
      // Reachable is the complement of the loss: 2.5% lost shows as 97.5%, in red because the loss
      // is at least 2%.
      out += fmt::format("<tr><td>{}</td><td>{}</td><td{}>{:.1f}%</td><td>{:.1f} ms</td>{}</tr>\n",
                         escapeHTML(a.name), escapeHTML(a.checkLabel),
                         p.LossPct() >= 2 ? " class=\"bad\"" : "", 100 - p.LossPct(), ms(p.AvgRTT),
                         phases);
    }
    out += "</tbody></table>\n";
    for (const auto& a : apps) {
      const std::string kind = TargetKind::app(a.id).name();
      if (auto resp = pts(store::PingSeries(*st, kind, since, bucket)); resp.size() > 1)
        out += chart(a.name + " — response time over time", {{a.name, "#1d8fd6", std::move(resp)}},
                     "ms", step);
      // Comes after the response time chart, so that checks of other types still get that one.
      if (a.type != "http") continue;
      auto phases = store::AppPhaseSeries(*st, kind, since, bucket);
      if (!phases || phases->size() <= 1) continue;
      // The order matters: the loop below fills these lines by index, from 0 for DNS to 4 for
      // transfer.
      std::vector<ChartSeries> lines = {{"DNS", "#8e6fd8", {}},
                                        {"TCP connect", "#1d8fd6", {}},
                                        {"SSL connect", "#d68910", {}},
                                        {"server wait", "#16a085", {}},
                                        {"transfer", "#c2588f", {}}};
      for (const auto& ph : *phases) {
        lines[0].points.push_back({ph.T, ph.DNS});
        lines[1].points.push_back({ph.T, ph.TCP});
        lines[2].points.push_back({ph.T, ph.TLS});
        lines[3].points.push_back({ph.T, ph.Lat});
        // A point without a transfer time is left out of that line, where a 0 would look like a
        // measured value.
        if (ph.XferOK) lines[4].points.push_back({ph.T, ph.Xfer});
      }
      out += chart(a.name + " — phase breakdown over time", lines, "ms", step);
    }
  }

  // Network paths.
  const int family = in.family == 6 ? 6 : 4;
  // Collected first, so that the fixed internet targets and the traced destinations share one
  // loop, with the internet ones on top.
  std::vector<Section> sections;
  for (auto c : {K::DNSGoogle, K::DNSCF})
    sections.push_back(
        {std::string(kindName(c)), fmt::format("Internet ({}) · ICMP", anchorAddr(c, family))});
  // The host is passed through data() here, but not escaped, as h2 does that with the whole
  // heading.
  for (const auto& p : in.paths)
    sections.push_back({TargetKind::path(p.id).name(), data(p.host) + " · " + upper(p.proto)});
  for (const auto& s : sections) {
    auto rows = store::HopTable(*st, s.kind, since);
    // A path that could not be read or has no hops is left out together with its heading.
    if (!rows || rows->empty()) continue;
    out += h2("Network path — " + s.label);
    out += tableHead({"Hop", "Address", "Loss", "Avg RTT", "Probes"});
    // Addresses are changed in place and must be hidden before writeHopRows puts them into the
    // document.
    for (auto& r : *rows)
      for (auto& a : r.Addrs) a = data(std::move(a));
    writeHopRows(out, *rows);
    out += "</tbody></table>\n";
  }
  out += meta(
      "Loss at a middle hop only matters if it persists at every hop after it — many routers "
      "deprioritize probe replies while forwarding real traffic fine.");

  // Footer.
  out += fmt::format(
      "<div class=\"foot\">Methodology: ICMP echo to the router, the discovered ISP first hop, "
      "and three independent anycast services — Google {}, Cloudflare {} and Quad9 {} (over "
      "IPv{}) — every second, spread across the second rather than sent together; hop-by-hop "
      "TTL trace every 60 seconds; system-resolver DNS check every 30 seconds; application checks "
      "every 1–10 seconds by type. Internet packet loss is the lowest loss among the three, so it "
      "counts only when every provider loses at once — a single service rate-limiting ICMP "
      "cannot fabricate loss — and it is cross-checked against TCP connections to the same three "
      "every 10 seconds, so ping rate-limiting on a network is not reported as packet loss. Call "
      "quality is measured with a continuous UDP echo — the traffic video calls, voice and games "
      "send — to the nearest Velora server, one packet per second; replies are never larger than "
      "the request. All data was collected on the machine named above by Velora Monitor and "
      "stored locally.\n<div class=\"made\">{} Made with <b>Velora Monitor</b> {} — free for Mac, "
      "Windows and Linux at <a href=\"{}\">{}</a></div></div>\n</body></html>\n",
      anchorAddr(K::DNSGoogle, family), anchorAddr(K::DNSCF, family),
      anchorAddr(K::DNSQuad9, family), family, logo(18), kVersion, kProductPage, kProductPage);
  // The footer's text has already closed the body and the document, so a new section has to be
  // added before it.
  return out;
}

}  // namespace velora::report
