// Numbers and texts of the page, from the agent's answers. Pure: no DOM, no calls, so that
// every rule here is tested on its own.

export function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Halves away from zero, as the agent rounds.
export function round1(x) { return Math.sign(x) * Math.round(Math.abs(x) * 10) / 10; }
export function round0(x) { return Math.sign(x) * Math.round(Math.abs(x)); }
export function fix1(x) { return round1(x).toFixed(1); }
export function num(x) { return typeof x === 'number' && isFinite(x) ? x : 0; }

// ── Overview tiles: each {value, sub, tone?, tip?, sev?} from the status map ──────────

// A round trip as the tiles print it: one decimal, and "<0.1 ms" for what is there but
// below that resolution (a wired router answers in a few hundredths of a millisecond).
export function msText(x) {
  const v = num(x);
  return v > 0 && v < 0.05 ? '<0.1 ms' : fix1(v) + ' ms';
}

// What the agent finds wrong right now (status.now) about one of the kinds given: the
// tiles' five-minute figures lag a fault that began seconds ago, so its own words lead.
function nowFinding(s, kinds) {
  const cur = s && s.now && Array.isArray(s.now.current) ? s.now.current : [];
  return cur.find((f) => kinds.includes(f.kind));
}
function nowSub(f) {
  if (!f) return '';
  return f.kind.endsWith('_down') ? 'not answering right now' : round0(num(f.lossPct)) + '% loss right now';
}

// What is wrong now before a tile along the path (link → router → ISP → internet → DNS →
// calls) reaches that tile: the probes past a lossy segment lose what it loses, and
// nothing gets past one that is down.
const LINK_DOWN = ['wifi_down', 'link_down'];
const ROUTER = ['link_loss', 'router_down', 'router_loss'];
const WHERE = { link: 'starts on your Wi-Fi', router: 'starts at your router', isp: 'starts at your ISP' };
function upstreamSub(f) {
  if (f.kind.endsWith('_down')) return 'nothing gets through right now';
  return round0(num(f.lossPct)) + '% loss right now · ' + (WHERE[f.kind.split('_')[0]] || 'starts before it');
}
function downBefore(s, kinds) {
  return nowFinding(s, kinds.filter((k) => k.endsWith('_down')));
}
// A tile's line while something is wrong now: a segment before it that is down, its own
// segment down, its own loss, the loss of a segment before it; empty when none.
function pathSub(s, before, own) {
  const cut = downBefore(s, before);
  if (cut) return upstreamSub(cut);
  const down = downBefore(s, own);
  if (down) return 'nothing answers right now';
  const loss = nowFinding(s, own);
  if (loss) return nowSub(loss);
  const up = nowFinding(s, before);
  return up ? upstreamSub(up) : '';
}

// The tile's severity as the agent judged it (status.tones): sev colours the tile, and a
// warning or a fault colours its value too.
function withSev(t, s, name) {
  const sev = s && s.tones && s.tones[name];
  if (!sev) return t;
  t.sev = String(sev);
  if ((sev === 'warn' || sev === 'bad') && !t.tone) t.tone = t.sev;
  return t;
}

export function gatewayTile(s) {
  const gw = s.gateway || {};
  let sub;
  if (num(gw.sent) >= 30 && num(gw.lossPct) >= 100) sub = "doesn't answer probes (VPN or strict router)";
  else if (num(gw.lossPct) > 0) sub = gw.lossPct + '% loss';
  else sub = 'no loss (5 min)';
  const f = nowFinding(s, ['router_loss', 'link_loss', 'router_down']);
  if (f) sub = nowSub(f);
  const link = nowFinding(s, LINK_DOWN);
  if (link) sub = upstreamSub(link);
  // While nothing gets to the router, its last round trip is no reading of now.
  const cut = downBefore(s, [...LINK_DOWN, 'router_down']);
  return withSev({ value: cut || num(gw.avgMs) === 0 ? '—' : msText(gw.avgMs), sub }, s, 'gateway');
}

export function ispTile(s) {
  const isp = s.ispHop || {};
  const head = s.viaVPN ? 'VPN first hop' : 'ISP first hop';
  if (num(isp.sent) <= 0) {
    return withSev({ head, value: '—', sub: isp.src === 'none' ? "not visible — routers on this path don't answer" : 'discovering…' }, s, 'isp');
  }
  const loss = num(isp.lossPct);
  let sub = loss > 0 && isp.benign ? 'carrying traffic cleanly' : loss > 0 ? loss + '% loss' : 'no loss';
  sub += isp.src === 'trace' ? ' · via trace probes' : ' (5 min)';
  sub = pathSub(s, [...LINK_DOWN, ...ROUTER], ['isp_down', 'isp_loss']) || sub;
  const tip = loss > 0 && isp.benign
    ? 'This hop did not answer ' + loss + '% of probes, but everything beyond it is clean — routers answer their own probes on a slow control CPU, so your traffic is unaffected.'
    : '';
  const cut = downBefore(s, [...LINK_DOWN, 'router_down', 'isp_down']);
  return withSev({ head, value: cut ? '—' : msText(isp.avgMs), sub, tip }, s, 'isp');
}

export function internetTile(s) {
  const inet = s.internet || {};
  let sub = inet.pingOnly ? 'pings rate-limited · traffic fine' : num(inet.lossPct) > 0 ? inet.lossPct + '% loss' : 'no loss';
  if (num(s.jitterMs) !== 0) sub += ' · jitter ' + s.jitterMs + ' ms';
  if (s.ipFamily === 6) sub += ' · over IPv6';
  sub = pathSub(s, [...LINK_DOWN, ...ROUTER, 'isp_down', 'isp_loss'], ['internet_down', 'internet_loss']) || sub;
  const cut = downBefore(s, [...LINK_DOWN, 'router_down', 'isp_down', 'internet_down']);
  return withSev({ value: cut || num(inet.avgMs) === 0 ? '—' : msText(inet.avgMs), sub }, s, 'internet');
}

export function dnsTile(s) {
  const dns = s.dns || {};
  const cut = downBefore(s, [...LINK_DOWN, 'router_down', 'isp_down', 'internet_down']);
  if (cut) return withSev({ value: 'No answer', sub: upstreamSub(cut) }, s, 'dns');
  // A lookup that got no answer shows at once, before the two-minute figures say so; so
  // does the agent's own finding that DNS is not answering now (which colours the tile).
  if ((dns.answering === false && dns.ok !== false) || nowFinding(s, ['dns_down'])) {
    return withSev({ value: 'No answer', sub: 'not answering' }, s, 'dns');
  }
  if (num(dns.sent) <= 0) return withSev({ value: '—', sub: 'measuring…' }, s, 'dns');
  return withSev(dns.ok ? { value: round0(num(dns.avgMs)) + ' ms', sub: 'lookups healthy' } : { value: 'FAILING', sub: 'lookups failing' }, s, 'dns');
}

// The signal word is the agent's (wifiSignal), like its thresholds.
export function wifiTile(s) {
  const wifi = s.wifi || {};
  if (nowFinding(s, ['wifi_down'])) return withSev({ value: 'disconnected', sub: 'Wi-Fi dropped right now' }, s, 'wifi');
  if (!wifi.connected) return withSev({ value: 'wired', sub: 'no Wi-Fi in use' }, s, 'wifi');
  const r = num(wifi.rssi);
  if (!r) return withSev({ value: 'Wi-Fi', sub: 'signal not reported' }, s, 'wifi');
  return withSev({ value: r + ' dBm', sub: String(s.wifiSignal || '') }, s, 'wifi');
}

// Whether the Overview shows the Wi-Fi chart: while there is a Wi-Fi link, or while the
// range shown holds a reading of one (a link that dropped is worth seeing). A wired
// computer has neither.
export function wifiChartShown(s, points) {
  if (s && s.wifi && s.wifi.connected) return true;
  return Array.isArray(points) && points.some((p) => p && typeof p.v === 'number' && isFinite(p.v));
}

export function machineTile(s) {
  const sys = s.sys || {};
  return withSev({ value: num(sys.cpu) + '%', sub: 'CPU · mem ' + num(sys.mem) + '%' }, s, 'sys');
}

const CALL_WORDS = { good: ['Good', 'good'], fair: ['Fair', 'warn'], poor: ['Poor', 'bad'] };

export function callTile(s) {
  const c = s.call || {};
  const cut = downBefore(s, [...LINK_DOWN, 'router_down', 'isp_down', 'internet_down']);
  if (cut) return withSev({ value: '—', sub: upstreamSub(cut) }, s, 'call');
  if (c.quality) {
    // The agent's word (call.word) never reads better than the loss beside it.
    const word = c.word || c.quality;
    const [value, tone] = CALL_WORDS[word] || [String(word), ''];
    const lossText = num(c.lossPct) === 0 ? 'no packet loss' : c.lossPct + '% packet loss';
    return withSev({
      value,
      tone,
      sub: lossText + ' · jitter ' + round0(num(c.jitterMs)) + ' ms · ' + round0(num(c.avgMs)) + ' ms round trip to the ' +
        (c.region || 'nearest') + ' test server',
    }, s, 'call');
  }
  if (c.unreachable) return withSev({ value: '—', sub: 'test server not reachable over UDP right now — not counted against your network' }, s, 'call');
  return withSev({ value: '—', sub: num(c.sent) > 0 ? 'measuring…' : 'waiting for the nearest test server' }, s, 'call');
}

// The main banner as the agent chose it: {tone, head, sub}.
export function bannerView(s) {
  const b = (s && s.banner) || {};
  return { tone: String(b.tone || 'neutral'), head: String(b.head || ''), sub: String(b.sub || '') };
}

// ── The status pill ───────────────────────────────────────────────────────────────────

// {state, a, b, tone?}: state is the pill's style ('', 'paused' or 'offline'); while
// monitoring, tone is the banner's ('warn' or 'bad'), so that the dot agrees with it.
export function pillView(s, online) {
  if (!online) return { state: 'offline', a: 'Not answering', b: 'the agent stopped answering · retrying' };
  if (s && s.paused) return { state: 'paused', a: 'Paused', b: s.pausedUntil ? 'until ' + s.pausedUntil : 'no measurements running' };
  const v = { state: '', a: 'Monitoring', b: 'collecting every second' };
  const tone = s && s.banner && s.banner.tone;
  if (tone === 'warn' || tone === 'bad') v.tone = tone;
  return v;
}

// ── Speed test ────────────────────────────────────────────────────────────────────────

// The result as pieces [style, text]; style '' is plain text and 'br' starts a new line.
// Three lines: what was measured, the bufferbloat grade in a sentence, and the server.
export function bandwidthLine(r) {
  if (r && r.error) return [['', 'Test failed: ' + r.error]];
  r = r || {};
  const out = [['big', '↓ ' + r.downMbps + ' Mbps'], ['', ' download · '], ['big', '↑ ' + r.upMbps + ' Mbps'], ['', ' upload']];
  const down = num(r.downAddedMs);
  const up = num(r.upAddedMs);
  const rises = [];
  if (down >= 0) rises.push(round0(down) + ' ms while downloading');
  if (up >= 0) rises.push(round0(up) + ' ms while uploading');
  out.push(['br', '']);
  if (r.grade && rises.length) {
    const sentence = 'Bufferbloat grade ' + r.grade + ': latency rose ' + rises.join(' and ') + '.';
    if (r.bloated) {
      out.push(['warn', sentence + ' During the ' + r.bloatDir + ' it went from ' + round0(num(r.idleMs)) + ' to ' +
        round0(num(r.loadedMs)) + ' ms — see Events for the fix.']);
    } else {
      out.push(['', sentence]);
    }
  } else if (down === -2 || up === -2) {
    out.push(['', 'Bufferbloat is not graded at this speed.']);
  } else {
    out.push(['', 'Bufferbloat could not be graded: latency under load was not measured.']);
  }
  out.push(['br', ''], ['dim', 'Measured against the ' + (r.region ? String(r.region).toUpperCase() : 'nearest') + ' test server.']);
  return out;
}

// ── Export box ────────────────────────────────────────────────────────────────────────

// The message after a report was saved: the file name, or a Windows path whole.
export function savedMessage(path) {
  return 'Saved: ' + (path.includes('\\') ? path : path.slice(path.lastIndexOf('/') + 1));
}

// What the page does with ExportReport's answer: null when the save dialog was cancelled;
// {saved} when the agent wrote the file; {download, name} when the page's browser is to
// fetch it (once) from the agent. "fallback" says why HTML came instead of a PDF.
// message is the line under the box; keep is true when it should stay (it explains
// something) rather than go after a few seconds.
export function exportView(r) {
  if (!r) return { message: '', keep: false, download: null };
  const name = r.download ? String(r.name || '') : String(r.saved || '');
  let message = r.download ? 'Saved: ' + name : savedMessage(name);
  if (r.fallback) message += ' — ' + r.fallback + ', so it is HTML';
  return {
    message,
    keep: !!r.fallback,
    download: r.download ? { url: String(r.download), name } : null,
  };
}

// ── Wi-Fi quality bands (the agent's, see Status.wifiBands) ───────────────────────────

// The word of the first band whose lower edge is at or below dbm, else the last band's.
export function bandWord(bands, dbm) {
  if (!bands || !bands.length) return '';
  for (const b of bands) if (b.fromDbm <= dbm) return String(b.word);
  return String(bands[bands.length - 1].word);
}

// The hover legend of the Wi-Fi chart: "excellent (-60 dBm)", or "--" without a value.
export function wifiLegend(bands, dbm) {
  if (dbm == null) return '--';
  const word = bandWord(bands, dbm);
  return (word ? word + ' (' : '(') + round0(dbm) + ' dBm)';
}
