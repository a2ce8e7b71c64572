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

// ── Overview tiles: each {value, sub, tone?, tip?} from the status map ────────────────

export function gatewayTile(s) {
  const gw = s.gateway || {};
  let sub;
  if (num(gw.sent) >= 30 && num(gw.lossPct) >= 100) sub = "doesn't answer probes (VPN or strict router)";
  else if (num(gw.lossPct) > 0) sub = gw.lossPct + '% loss';
  else sub = 'no loss (5 min)';
  return { value: num(gw.avgMs) === 0 ? '—' : fix1(gw.avgMs) + ' ms', sub };
}

export function ispTile(s) {
  const isp = s.ispHop || {};
  const head = s.viaVPN ? 'VPN first hop' : 'ISP first hop';
  if (num(isp.sent) <= 0) {
    return { head, value: '—', sub: isp.src === 'none' ? "not visible — routers on this path don't answer" : 'discovering…' };
  }
  const loss = num(isp.lossPct);
  let sub = loss > 0 && isp.benign ? 'carrying traffic cleanly' : loss > 0 ? loss + '% loss' : 'no loss';
  sub += isp.src === 'trace' ? ' · via trace probes' : ' (5 min)';
  const tip = loss > 0 && isp.benign
    ? 'This hop did not answer ' + loss + '% of probes, but everything beyond it is clean — routers answer their own probes on a slow control CPU, so your traffic is unaffected.'
    : '';
  return { head, value: fix1(isp.avgMs) + ' ms', sub, tip };
}

export function internetTile(s) {
  const inet = s.internet || {};
  let sub = inet.pingOnly ? 'pings rate-limited · traffic fine' : num(inet.lossPct) > 0 ? inet.lossPct + '% loss' : 'no loss';
  if (num(s.jitterMs) !== 0) sub += ' · jitter ' + s.jitterMs + ' ms';
  if (s.ipFamily === 6) sub += ' · over IPv6';
  return { value: num(inet.avgMs) === 0 ? '—' : fix1(inet.avgMs) + ' ms', sub };
}

export function dnsTile(s) {
  const dns = s.dns || {};
  if (num(dns.sent) <= 0) return { value: '—', sub: 'measuring…' };
  return dns.ok ? { value: round0(num(dns.avgMs)) + ' ms', sub: 'lookups healthy' } : { value: 'FAILING', sub: 'lookups failing' };
}

// The signal word is the agent's (wifiSignal), like its thresholds.
export function wifiTile(s) {
  const wifi = s.wifi || {};
  if (!wifi.connected) return { value: 'wired', sub: 'no Wi-Fi in use' };
  const r = num(wifi.rssi);
  if (!r) return { value: 'Wi-Fi', sub: 'signal not reported' };
  return { value: r + ' dBm', sub: String(s.wifiSignal || '') };
}

export function machineTile(s) {
  const sys = s.sys || {};
  return { value: num(sys.cpu) + '%', sub: 'CPU · mem ' + num(sys.mem) + '%' };
}

const CALL_WORDS = { good: ['Good', 'good'], fair: ['Fair', 'warn'], poor: ['Poor', 'bad'] };

export function callTile(s) {
  const c = s.call || {};
  if (c.quality) {
    const [value, tone] = CALL_WORDS[c.quality] || [String(c.quality), ''];
    const lossText = num(c.lossPct) === 0 ? 'no packet loss' : c.lossPct + '% packet loss';
    return {
      value,
      tone,
      sub: lossText + ' · jitter ' + round0(num(c.jitterMs)) + ' ms · ' + round0(num(c.avgMs)) + ' ms round trip to the ' +
        (c.region || 'nearest') + ' test server',
    };
  }
  if (c.unreachable) return { value: '—', sub: 'test server not reachable over UDP right now — not counted against your network' };
  return { value: '—', sub: num(c.sent) > 0 ? 'measuring…' : 'waiting for the nearest test server' };
}

// The main banner as the agent chose it: {tone, head, sub}.
export function bannerView(s) {
  const b = (s && s.banner) || {};
  return { tone: String(b.tone || 'neutral'), head: String(b.head || ''), sub: String(b.sub || '') };
}

// ── The status pill ───────────────────────────────────────────────────────────────────

// {state, a, b}: state is the pill's style ('', 'paused' or 'offline').
export function pillView(s, online) {
  if (!online) return { state: 'offline', a: 'Not answering', b: 'the agent stopped answering · retrying' };
  if (s && s.paused) return { state: 'paused', a: 'Paused', b: s.pausedUntil ? 'until ' + s.pausedUntil : 'no measurements running' };
  return { state: '', a: 'Monitoring', b: 'collecting every second' };
}

// ── Speed test ────────────────────────────────────────────────────────────────────────

// The result line as pieces [style, text]; style '' is plain text.
export function bandwidthLine(r) {
  if (r && r.error) return [['', 'Test failed: ' + r.error]];
  r = r || {};
  const out = [['big', '↓ ' + r.downMbps + ' Mbps'], ['', ' '], ['big', '↑ ' + r.upMbps + ' Mbps']];
  const down = num(r.downAddedMs);
  const up = num(r.upAddedMs);
  const parts = [];
  if (down >= 0) parts.push('+' + round0(down) + ' ms down');
  if (up >= 0) parts.push('+' + round0(up) + ' ms up');
  if (down === -2 || up === -2) parts.push("not judged above 2 Gbps (the test server's own limit)");
  if (parts.length) out.push(['', ' · latency under load ' + parts.join(' · ')]);
  if (r.bloated) {
    out.push(['warn', ' · bufferbloat during the ' + r.bloatDir + ': ' + round0(num(r.idleMs)) + ' → ' +
      round0(num(r.loadedMs)) + ' ms — see Events for the fix']);
  }
  out.push(['dim', ' · via ' + (r.region ? String(r.region).toUpperCase() : '?') + ' server']);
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
