'use strict';
// The dashboard page. Every figure comes from the agent's operations, called over the
// loopback API with the token the address brought in its fragment. The page is built to
// cost nothing while hidden: timers stop and charts are destroyed until it shows again.

// ── Bridge ──────────────────────────────────────────────────────────────────────────

const TOKEN = (() => {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  return m ? m[1] : '';
})();

const METHODS = ['Status', 'Grade', 'Pause', 'Series', 'Hops', 'AppPhases', 'TraceTargets', 'Events',
  'RunBandwidth', 'AppVersion', 'Edition', 'UpdateStatus', 'InstallUpdate', 'DismissUpdate',
  'CheckForUpdates', 'ExportReport'];

async function call(name, args) {
  const r = await fetch('/api/' + name, {
    method: 'POST',
    headers: { 'Authorization': 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    cache: 'no-store',
  });
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (!r.ok) throw new Error(body && typeof body.error === 'string' ? body.error : 'HTTP ' + r.status);
  return body ? body.result : null;
}

const boundApp = {};
for (const m of METHODS) boundApp[m] = (...args) => call(m, args);

// The bound App, or nothing while the bridge is not in place (no token yet).
function app() {
  return TOKEN ? boundApp : null;
}

// ── Shared helpers ──────────────────────────────────────────────────────────────────

function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Halves away from zero, as the agent rounds.
function round1(x) { return Math.sign(x) * Math.round(Math.abs(x) * 10) / 10; }
function round0(x) { return Math.sign(x) * Math.round(Math.abs(x)); }
function fix1(x) { return round1(x).toFixed(1); }
function num(x) { return typeof x === 'number' && isFinite(x) ? x : 0; }

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const hidden = () => document.visibilityState === 'hidden';

// ── Pages and navigation ────────────────────────────────────────────────────────────

const PAGES = ['overview', 'apps', 'hops', 'events', 'troubleshoot', 'settings', 'help'];
let currentPage = 'overview';

// The later pages' loaders arrive with their pages.
function drawApps() {}
function drawHops() {}
function drawEvents() {}
function loadTroubleshoot() {}
function loadSettings() {}
function loadHelp() {}

const LOADERS = {
  overview: () => drawOverview(), apps: drawApps, hops: drawHops, events: drawEvents,
  troubleshoot: loadTroubleshoot, settings: loadSettings, help: loadHelp,
};

function selectPage(name) {
  currentPage = name;
  for (const b of document.querySelectorAll('#nav button')) b.classList.toggle('active', b.dataset.page === name);
  for (const p of PAGES) $('page-' + p).hidden = p !== name;
  LOADERS[name]();
}

function showPage(name) {
  const b = document.querySelector('#nav button[data-page="' + name + '"]');
  if (b) b.click();
}

// ── Charts registry and helpers ─────────────────────────────────────────────────────

const charts = {};
let pointerOnChart = false;

function destroyCharts() {
  for (const id of Object.keys(charts)) {
    charts[id].u.destroy();
    const el = $(id);
    if (el) el.textContent = '';
    delete charts[id];
  }
}

const AXIS = { stroke: '#94a3b8', grid: { stroke: 'rgba(51,65,85,.4)', width: 1 }, ticks: { stroke: 'rgba(51,65,85,.4)', width: 1 } };

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Time labels whose form follows the span shown.
function timeAxis() {
  return Object.assign({}, AXIS, {
    space: 80,
    values: (u, splits) => {
      const span = u.scales.x.max - u.scales.x.min;
      const hm = (d) => d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
      const hr = (d) => d.toLocaleTimeString([], { hour: 'numeric' });
      const day = (d) => d.toLocaleDateString([], { month: 'short', day: 'numeric' });
      let prev = null;
      return splits.map((s, i) => {
        const d = new Date(s * 1000);
        const changed = prev === null || !sameDay(d, prev);
        prev = d;
        if (span <= 3 * 3600) return hm(d);
        if (span <= 2.5 * 86400) return i > 0 && changed ? day(d) : hr(d);
        return changed ? day(d) : '';
      });
    },
  });
}

// Two lists of points on one time axis; a series has a gap where it has no point.
function toAligned(a, b) {
  a = a || [];
  b = b || [];
  const times = Array.from(new Set(a.map((p) => p.t).concat(b.map((p) => p.t)))).sort((x, y) => x - y);
  const ma = new Map(a.map((p) => [p.t, p.v]));
  const mb = new Map(b.map((p) => [p.t, p.v]));
  return [times, times.map((t) => (ma.has(t) ? ma.get(t) : null)), times.map((t) => (mb.has(t) ? mb.get(t) : null))];
}

function single(points) {
  points = points || [];
  return [points.map((p) => p.t), points.map((p) => p.v)];
}

function line(label, color, extra) {
  return Object.assign({ label, stroke: color, width: 2, spanGaps: false }, extra || {});
}

// Draws or updates the chart in element id. A chart with the same number of series and
// the same width only gets new data, so the hover cursor stays put and nothing flickers.
function plot(id, series, data, options) {
  const el = $(id);
  if (!el) return;
  const width = el.clientWidth || 800;
  const have = charts[id];
  if (have && have.n === series.length && have.w === width) {
    have.u.setData(data);
    return;
  }
  if (have) {
    have.u.destroy();
    delete charts[id];
  }
  el.textContent = '';
  const opts = Object.assign({
    width,
    height: 180,
    cursor: { drag: { x: true, y: false } },
    scales: { x: { time: true } },
    axes: [timeAxis(), Object.assign({}, AXIS)],
    series: [{}].concat(series),
  }, options || {});
  charts[id] = { u: new uPlot(opts, data, el), n: series.length, w: width };
}

const WIFI_BANDS = [
  { word: 'excellent', from: -60, to: -20, fill: 'rgba(34,197,94,.10)' },
  { word: 'good', from: -70, to: -60, fill: 'rgba(163,230,53,.08)' },
  { word: 'fair', from: -75, to: -70, fill: 'rgba(245,158,11,.08)' },
  { word: 'poor', from: -80, to: -75, fill: 'rgba(239,68,68,.08)' },
  { word: 'worse', from: -95, to: -80, fill: 'rgba(153,27,27,.12)' },
];

function wifiWord(dbm) {
  for (const b of WIFI_BANDS) if (b.from <= dbm) return b.word;
  return 'worse';
}

function wifiLegend(u, v) {
  return v == null ? '--' : wifiWord(v) + ' (' + round0(v) + ' dBm)';
}

// The Wi-Fi chart in quality bands rather than bare dBm.
function plotWifiQuality(id, points) {
  const bands = (u) => {
    const ctx = u.ctx;
    const { left, width } = u.bbox;
    ctx.save();
    for (const b of WIFI_BANDS) {
      const y1 = u.valToPos(b.to, 'y', true);
      const y2 = u.valToPos(b.from, 'y', true);
      ctx.fillStyle = b.fill;
      ctx.fillRect(left, y1, width, y2 - y1);
    }
    ctx.restore();
  };
  plot(id, [line('signal', '#a78bfa', { value: wifiLegend })], single(points), {
    height: 200,
    scales: { x: { time: true }, y: { range: [-95, -20] } },
    axes: [
      timeAxis(),
      { stroke: '#94a3b8', size: 70, grid: { show: false }, ticks: { show: false },
        splits: () => [-45, -65, -72.5, -77.5, -87], values: () => ['excellent', 'good', 'fair', 'poor', 'worse'] },
      { scale: 'y', side: 1, size: 64, stroke: '#64748b', grid: { show: false }, ticks: { show: false }, gap: 4,
        splits: () => [-20, -40, -60, -70, -75, -80, -95], values: (u, s) => s.map((n) => n + ' dBm') },
    ],
    hooks: { drawClear: [bands] },
  });
}

// ── Overview charts ─────────────────────────────────────────────────────────────────

let histMin = 15;

function maxOf(list, floor) {
  let m = floor;
  for (const v of list) if (v != null && v > m) m = v;
  return m;
}

async function drawOverview() {
  const a = app();
  if (!a || hidden() || currentPage !== 'overview') return;
  // A failed list leaves its chart as it was; the next refresh tries again.
  const get = (key) => a.Series(key, histMin).then((v) => v || [], () => null);

  const [gw, inet, loss, rssi, cpu, mem] = await Promise.all(
    ['gw_rtt', 'inet_rtt', 'inet_loss', 'rssi', 'cpu', 'mem'].map(get));
  if (hidden()) return;
  if (gw && inet) plot('chLatency', [line('router', '#22c55e'), line('internet', '#38bdf8')], toAligned(gw, inet));
  if (loss) plot('chLoss', [line('loss %', '#ef4444', { fill: 'rgba(239,68,68,.12)' })], single(loss));

  const [udpLoss, udpJit] = await Promise.all(['udp_loss', 'udp_jitter'].map(get));
  if (hidden()) return;
  if (udpLoss && udpJit) {
    const data = toAligned(udpLoss, udpJit);
    const lossMax = maxOf(data[1], 2);
    const jitMax = maxOf(data[2], 20);
    plot('chCall', [
      line('UDP loss %', '#ef4444', { fill: 'rgba(239,68,68,.10)', scale: 'y' }),
      line('jitter ms', '#a78bfa', { scale: 'j' }),
    ], data, {
      scales: { x: { time: true }, y: { range: [0, lossMax] }, j: { range: [0, jitMax] } },
      axes: [
        timeAxis(),
        Object.assign({}, AXIS, { scale: 'y', values: (u, s) => s.map((n) => n + '%') }),
        Object.assign({}, AXIS, { scale: 'j', side: 1, size: 60, grid: { show: false }, values: (u, s) => s.map((n) => n + ' ms') }),
      ],
    });
  }
  if (rssi) plotWifiQuality('chWifi', rssi);
  if (cpu) plot('chCpu', [line('cpu %', '#f59e0b')], single(cpu));
  if (mem) plot('chMem', [line('mem %', '#34d399')], single(mem));

  const [rx, tx] = await Promise.all(['net_rx', 'net_tx'].map(get));
  if (hidden()) return;
  if (rx && tx) plot('chNet', [line('down', '#38bdf8', { fill: 'rgba(56,189,248,.08)' }), line('up', '#f472b6')], toAligned(rx, tx));
}

// ── Status: banner, tiles, pill ─────────────────────────────────────────────────────

function setTile(id, value, second, opts) {
  const t = $(id);
  const v = t.querySelector('.tile-v');
  const s = t.querySelector('.tile-s');
  v.textContent = value;
  v.className = 'tile-v' + (opts && opts.tone ? ' ' + opts.tone : '');
  s.textContent = second;
  if (opts && opts.tip) s.title = opts.tip;
  else s.removeAttribute('title');
}

function signalWord(rssi) {
  if (rssi >= -60) return 'excellent signal';
  if (rssi >= -70) return 'good signal';
  if (rssi >= -75) return 'fair signal';
  return 'weak signal';
}

function setBanner(tone, head, sub) {
  $('banner').className = 'banner ' + tone;
  $('bannerHead').textContent = head;
  $('bannerSub').textContent = sub;
}

function drawBanner(s) {
  if (s.warmingUp) {
    if (s.rebaselining) {
      setBanner('neutral', 'Your connection changed — re-measuring…',
        'Internet traffic now takes a different path (a VPN was turned on or off, or another network). Diagnosis resumes in about a minute, on fresh measurements only.');
    } else {
      setBanner('neutral', 'Establishing a baseline…',
        'First readings are arriving. Diagnosis starts once there is enough data to be sure — about a minute.');
    }
    return;
  }
  // One slow application is that application's problem; it lives on the Apps page.
  const network = (s.activeEvents || []).filter((e) => !/^app(slow|down):/.test(String(e.kind)));
  const ev = network.find((e) => e.severity === 'bad') || network.find((e) => e.severity === 'warn');
  if (ev) {
    setBanner(ev.severity === 'bad' ? 'bad' : 'warn', String(ev.title), String(ev.detail) + ' · since ' + String(ev.since));
    return;
  }
  const g = s.grade || '';
  if (g === '' || g === 'good') {
    setBanner('good', 'Your connection looks healthy.',
      'Network quality: good · router, internet, Wi-Fi and this machine all within normal ranges.');
    return;
  }
  const sub = 'Network quality: ' + g + ' · ' + (s.gradeReason || 'the tiles below show which measurement is affected');
  if (g === 'fair') setBanner('good', 'Your connection is mostly healthy.', sub);
  else setBanner('warn', 'Network quality is reduced.', sub);
}

function drawTiles(s) {
  const gw = s.gateway || {};
  let gwSub;
  if (num(gw.sent) >= 30 && num(gw.lossPct) >= 100) gwSub = "doesn't answer probes (VPN or strict router)";
  else if (num(gw.lossPct) > 0) gwSub = gw.lossPct + '% loss';
  else gwSub = 'no loss (5 min)';
  setTile('tileGw', num(gw.avgMs) === 0 ? '—' : fix1(gw.avgMs) + ' ms', gwSub);

  const isp = s.ispHop || {};
  $('tileIsp').querySelector('.tile-h').textContent = s.viaVPN ? 'VPN first hop' : 'ISP first hop';
  if (num(isp.sent) > 0) {
    const loss = num(isp.lossPct);
    let sub = loss > 0 && isp.benign ? 'carrying traffic cleanly' : loss > 0 ? loss + '% loss' : 'no loss';
    sub += isp.src === 'trace' ? ' · via trace probes' : ' (5 min)';
    const tip = loss > 0 && isp.benign
      ? 'This hop did not answer ' + loss + '% of probes, but everything beyond it is clean — routers answer their own probes on a slow control CPU, so your traffic is unaffected.'
      : '';
    setTile('tileIsp', fix1(isp.avgMs) + ' ms', sub, { tip });
  } else {
    setTile('tileIsp', '—', isp.src === 'none' ? "not visible — routers on this path don't answer" : 'discovering…');
  }

  const inet = s.internet || {};
  let inetSub = inet.pingOnly ? 'pings rate-limited · traffic fine' : num(inet.lossPct) > 0 ? inet.lossPct + '% loss' : 'no loss';
  if (num(s.jitterMs) !== 0) inetSub += ' · jitter ' + s.jitterMs + ' ms';
  if (s.ipFamily === 6) inetSub += ' · over IPv6';
  setTile('tileInet', num(inet.avgMs) === 0 ? '—' : fix1(inet.avgMs) + ' ms', inetSub);

  const dns = s.dns || {};
  if (num(dns.sent) > 0) setTile('tileDns', dns.ok ? round0(num(dns.avgMs)) + ' ms' : 'FAILING', dns.ok ? 'lookups healthy' : 'lookups failing');
  else setTile('tileDns', '—', 'measuring…');

  const wifi = s.wifi || {};
  if (wifi.connected) {
    const r = num(wifi.rssi);
    setTile('tileWifi', r ? r + ' dBm' : 'Wi-Fi', r ? signalWord(r) : 'signal not reported');
  } else {
    setTile('tileWifi', 'wired', 'no Wi-Fi in use');
  }

  const sys = s.sys || {};
  setTile('tileSys', num(sys.cpu) + '%', 'CPU · mem ' + num(sys.mem) + '%');

  const c = s.call || {};
  if (c.quality) {
    const words = { good: ['Good', 'good'], fair: ['Fair', 'warn'], poor: ['Poor', 'bad'] };
    const [word, tone] = words[c.quality] || [String(c.quality), ''];
    const lossText = num(c.lossPct) === 0 ? 'no packet loss' : c.lossPct + '% packet loss';
    setTile('tileCall', word,
      lossText + ' · jitter ' + round0(num(c.jitterMs)) + ' ms · ' + round0(num(c.avgMs)) + ' ms round trip to the ' +
      (c.region || 'nearest') + ' test server', { tone });
  } else if (c.unreachable) {
    setTile('tileCall', '—', 'test server not reachable over UDP right now — not counted against your network');
  } else {
    setTile('tileCall', '—', num(c.sent) > 0 ? 'measuring…' : 'waiting for the nearest test server');
  }
}

function drawPill(s) {
  $('pill').classList.toggle('paused', !!s.paused);
  if (s.paused) {
    $('pillA').textContent = 'Paused';
    $('pillB').textContent = s.pausedUntil ? 'until ' + s.pausedUntil : 'no measurements running';
  } else {
    $('pillA').textContent = 'Monitoring';
    $('pillB').textContent = 'collecting every second';
  }
}

async function refreshStatus() {
  const a = app();
  if (!a || hidden()) return;
  let s;
  try {
    s = await a.Status();
  } catch (e) {
    return;  // the previous figures stay; the next tick tries again
  }
  if (!s) return;
  drawBanner(s);
  drawTiles(s);
  drawPill(s);
}

function refreshVisible() {
  if (hidden() || pointerOnChart) return;
  if (currentPage === 'overview') drawOverview();
  else if (currentPage === 'apps') drawApps();
  else if (currentPage === 'hops') drawHops();
  else if (currentPage === 'events') drawEvents();
}

// ── Speed test ──────────────────────────────────────────────────────────────────────

function span(cls, text) {
  const e = document.createElement('span');
  if (cls) e.className = cls;
  e.textContent = text;
  return e;
}

function showBandwidth(r) {
  const out = $('bwLine');
  out.textContent = '';
  if (r && r.error) {
    out.textContent = 'Test failed: ' + r.error;
    return;
  }
  r = r || {};
  out.append(span('big', '↓ ' + r.downMbps + ' Mbps'), ' ', span('big', '↑ ' + r.upMbps + ' Mbps'));
  const down = num(r.downAddedMs);
  const up = num(r.upAddedMs);
  const parts = [];
  if (down >= 0) parts.push('+' + round0(down) + ' ms down');
  if (up >= 0) parts.push('+' + round0(up) + ' ms up');
  if (down === -2 || up === -2) parts.push("not judged above 2 Gbps (the test server's own limit)");
  if (parts.length) out.append(' · latency under load ' + parts.join(' · '));
  if (r.bloated) {
    out.append(span('warn', ' · bufferbloat during the ' + r.bloatDir + ': ' + round0(num(r.idleMs)) + ' → ' +
      round0(num(r.loadedMs)) + ' ms — see Events for the fix'));
  }
  out.append(span('dim', ' · via ' + (r.region ? String(r.region).toUpperCase() : '?') + ' server'));
}

async function runSpeedTest() {
  const a = app();
  if (!a) return;
  const btn = $('bwBtn');
  btn.disabled = true;
  btn.textContent = 'Testing…';
  $('bwLine').textContent = 'Running download + upload against the nearest test server (~30–60s)…';
  try {
    showBandwidth(await a.RunBandwidth());
  } catch (e) {
    $('bwLine').textContent = 'Test failed: ' + e.message;
  }
  btn.disabled = false;
  btn.textContent = 'Run test';
}

// ── Export box ──────────────────────────────────────────────────────────────────────

function setupExport() {
  const menu = $('exportMenu');
  const hide = $('exportHide');
  const msg = $('exportMsg');
  let stored = null;
  try { stored = localStorage.getItem('exportHide'); } catch (e) { stored = null; }
  hide.checked = stored === '1';
  hide.addEventListener('change', () => {
    try { localStorage.setItem('exportHide', hide.checked ? '1' : '0'); } catch (e) { /* private mode */ }
  });
  $('exportBtn').addEventListener('click', () => { menu.hidden = !menu.hidden; });
  document.addEventListener('click', (ev) => {
    if (!$('export').contains(ev.target)) menu.hidden = true;
  });
  for (const b of menu.querySelectorAll('button[data-min]')) {
    b.addEventListener('click', async () => {
      const a = app();
      if (!a) return;
      menu.hidden = true;
      msg.textContent = 'Building…';
      try {
        const path = await a.ExportReport(Number(b.dataset.min), hide.checked);
        if (!path) {
          msg.textContent = '';
          return;
        }
        msg.textContent = 'Saved: ' + (path.includes('\\') ? path : path.slice(path.lastIndexOf('/') + 1));
        setTimeout(() => { if (msg.textContent.startsWith('Saved')) msg.textContent = ''; }, 8000);
      } catch (e) {
        msg.textContent = e.message;
      }
    });
  }
}

// ── Confirmation dialog ─────────────────────────────────────────────────────────────

function confirmAction(title, body, label) {
  return new Promise((resolve) => {
    const mask = $('confirmMask');
    const ok = $('confirmOk');
    const cancel = $('confirmCancel');
    $('confirmTitle').textContent = title;
    $('confirmBody').textContent = body;
    ok.textContent = label || 'Remove';
    mask.hidden = false;
    ok.focus();
    const done = (answer) => {
      mask.hidden = true;
      document.removeEventListener('keydown', onKey, true);
      mask.removeEventListener('click', onMask);
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      resolve(answer);
    };
    const onKey = (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); done(true); }
      if (ev.key === 'Escape') { ev.preventDefault(); done(false); }
    };
    const onMask = (ev) => { if (ev.target === mask) done(false); };
    const onOk = () => done(true);
    const onCancel = () => done(false);
    document.addEventListener('keydown', onKey, true);
    mask.addEventListener('click', onMask);
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
  });
}

// ── Update prompt ───────────────────────────────────────────────────────────────────

async function refreshUpdate() {
  const a = app();
  if (!a || hidden()) return;
  let u;
  try {
    u = await a.UpdateStatus();
  } catch (e) {
    return;
  }
  if (!u) return;
  const pct = Math.round(num(u.progress) * 100);

  // The Help page's About card, when that page is there.
  const about = $('aboutLine');
  const aboutBtn = $('aboutInstall');
  if (about) {
    let text = "You'll be told when a new version is out — nothing installs without your click.";
    if (u.version) text = 'Version ' + u.version + ' is available (you have ' + u.current + ').';
    if (u.state === 'error' && u.message) text = "Couldn't install " + u.version + ': ' + u.message;
    if (u.checkError) text = 'You have ' + u.current + ". Couldn't check for updates just now (" + u.checkError + ') — will try again.';
    else if (u.checked && !u.version) text = 'You have the latest version (' + u.current + ') — checked ' + u.checked + '.';
    about.textContent = text;
  }
  if (aboutBtn) {
    aboutBtn.hidden = !u.version || u.state === 'installing';
    aboutBtn.disabled = u.state === 'downloading';
    aboutBtn.textContent = u.state === 'downloading' ? 'Downloading… ' + pct + '%'
      : u.state === 'error' ? 'Try again' : 'Install ' + u.version;
  }

  const banner = $('updBanner');
  banner.hidden = !(u.version && u.show);
  if (banner.hidden) return;
  banner.classList.toggle('urgent', !!u.urgent);
  const install = $('updInstall');
  const later = $('updLater');
  install.hidden = false;
  install.disabled = false;
  later.hidden = false;
  later.disabled = false;
  install.textContent = 'Install';
  if (u.state === 'downloading') {
    $('updTitle').textContent = 'Downloading Velora Monitor ' + u.version + '… ' + pct + '%';
    $('updNotes').textContent = "Checking it's genuine before anything is installed.";
    install.disabled = true;
    later.hidden = true;
  } else if (u.state === 'installing') {
    $('updTitle').textContent = 'Installing ' + u.version;
    $('updNotes').textContent = u.message || '';
    install.hidden = true;
    later.hidden = true;
  } else if (u.state === 'error') {
    $('updTitle').textContent = "Couldn't install " + u.version;
    $('updNotes').textContent = u.message || '';
    install.textContent = 'Try again';
  } else {
    $('updTitle').textContent = u.urgent ? 'Please update Velora Monitor to ' + u.version : 'Velora Monitor ' + u.version + ' is available';
    $('updNotes').textContent = u.notes || '';
  }
}

function setupUpdate() {
  const after = (p) => p.catch(() => {}).then(refreshUpdate);
  $('updInstall').addEventListener('click', () => { const a = app(); if (a) after(a.InstallUpdate()); });
  $('updLater').addEventListener('click', () => { const a = app(); if (a) after(a.DismissUpdate()); });
}

// ── Events from the agent ───────────────────────────────────────────────────────────

function handleEvent(block) {
  let name = 'message';
  let data = '';
  for (const l of block.split('\n')) {
    if (l.startsWith('event:')) name = l.slice(6).trim();
    else if (l.startsWith('data:')) data += l.slice(5).trim();
  }
  if (name !== 'navigate') return;
  let page;
  try { page = JSON.parse(data); } catch (e) { return; }
  if (PAGES.includes(page)) showPage(page);
}

// An EventSource cannot carry the token header, so the stream is read through fetch.
async function listenForEvents() {
  for (;;) {
    try {
      const r = await fetch('/api/events', { headers: { 'Authorization': 'Bearer ' + TOKEN }, cache: 'no-store' });
      if (r.ok && r.body) {
        const reader = r.body.getReader();
        const dec = new TextDecoder();
        let buf = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += dec.decode(value, { stream: true }).replace(/\r\n/g, '\n');
          let i;
          while ((i = buf.indexOf('\n\n')) >= 0) {
            handleEvent(buf.slice(0, i));
            buf = buf.slice(i + 2);
          }
        }
      }
    } catch (e) {
      // the agent went away; try again below
    }
    await sleep(5000);
  }
}

// ── Timers and visibility ───────────────────────────────────────────────────────────

let timers = [];

function startTimers() {
  stopTimers();
  timers = [setInterval(refreshStatus, 5000), setInterval(refreshVisible, 10000), setInterval(refreshUpdate, 3000)];
}

function stopTimers() {
  for (const t of timers) clearInterval(t);
  timers = [];
}

function onVisibility() {
  if (hidden()) {
    // Nothing runs while nobody looks: no timers, and no chart keeps its drawing surface.
    stopTimers();
    destroyCharts();
    return;
  }
  refreshStatus();
  LOADERS[currentPage]();
  refreshUpdate();
  startTimers();
}

// ── Start-up ────────────────────────────────────────────────────────────────────────

function wireControls() {
  for (const b of document.querySelectorAll('#nav button')) b.addEventListener('click', () => selectPage(b.dataset.page));
  for (const b of document.querySelectorAll('#ranges button')) {
    b.addEventListener('click', () => {
      for (const o of document.querySelectorAll('#ranges button')) o.classList.toggle('active', o === b);
      histMin = Number(b.dataset.min);
      drawOverview();
    });
  }
  for (const el of document.querySelectorAll('.chart')) {
    el.addEventListener('mouseenter', () => { pointerOnChart = true; });
    el.addEventListener('mouseleave', () => { pointerOnChart = false; });
  }
  $('bwBtn').addEventListener('click', runSpeedTest);
  setupExport();
  setupUpdate();
}

async function start() {
  wireControls();
  while (!app()) await sleep(120);
  const a = app();
  try { $('ver').textContent = 'v' + (await a.AppVersion()); } catch (e) { /* stays empty */ }
  try { await a.Edition(); } catch (e) { /* this system is always the desktop edition */ }
  await refreshStatus();
  drawOverview();
  refreshUpdate();
  startTimers();
  document.addEventListener('visibilitychange', onVisibility);
  listenForEvents();
}

start();
