// The Overview page: the banner and tiles from the status, the speed-test card and the
// history charts.

import { charts, destroyChart, line, maxOf, axis, plot, plotWifiQuality, single, timeAxis, toAligned } from '../charts.js';
import {
  bandwidthLine, bannerView, callTile, dnsTile, gatewayTile, internetTile, ispTile, machineTile, wifiChartShown, wifiTile,
} from '../format.js';
import { linkButton } from '../links.js';
import { $, app, hidden, isCurrent, onStatus, registerPage, reload, showPage } from '../shell.js';
import { chartFocus } from '../views.js';

// ── Banner and tiles ──────────────────────────────────────────────────────────────────

// The Wi-Fi quality bands of the latest status; the chart draws with them.
let wifiBands = [];
// The latest status, which says whether there is a Wi-Fi link.
let lastStatus = null;

function setTile(id, t) {
  const el = $(id);
  for (const sev of ['good', 'warn', 'bad', 'neutral']) el.classList.toggle('sev-' + sev, t.sev === sev);
  if (t.head) el.querySelector('.tile-h').textContent = t.head;
  const v = el.querySelector('.tile-v');
  const s = el.querySelector('.tile-s');
  v.textContent = t.value;
  v.className = 'tile-v' + (t.tone ? ' ' + t.tone : '');
  s.textContent = t.sub;
  if (t.tip) s.title = t.tip;
  else s.removeAttribute('title');
}

function drawStatus(s) {
  const b = bannerView(s);
  $('banner').className = 'banner ' + b.tone;
  $('bannerHead').textContent = b.head;
  $('bannerSub').textContent = b.sub;
  // What to do about it and where to see it, when the banner tells an event or a fault.
  const act = $('bannerAct');
  act.textContent = '';
  const banner = (s && s.banner) || {};
  if (banner.todo) {
    const t = document.createElement('span');
    t.className = 'ev-todo';
    t.textContent = banner.todo;
    act.append(t);
  }
  const link = linkButton(banner.link);
  if (link) act.append(link);
  act.hidden = !act.childElementCount;
  setTile('tileGw', gatewayTile(s));
  setTile('tileIsp', ispTile(s));
  setTile('tileInet', internetTile(s));
  setTile('tileDns', dnsTile(s));
  setTile('tileWifi', wifiTile(s));
  setTile('tileSys', machineTile(s));
  setTile('tileCall', callTile(s));
  if (Array.isArray(s.wifiBands)) wifiBands = s.wifiBands;
  lastStatus = s;
}

// ── Charts ────────────────────────────────────────────────────────────────────────────

let histMin = 15;
// The span {min, max} (Unix seconds) an event's link asked the charts to show; kept over
// the refreshes until a range is chosen.
let focus = null;

const CHART_IDS = ['chLatency', 'chLoss', 'chCall', 'chWifi', 'chCpu', 'chMem', 'chNet'];

function applyFocus() {
  if (!focus) return;
  for (const id of CHART_IDS) if (charts[id]) charts[id].u.setScale('x', { min: focus.min, max: focus.max });
}

function markRange(min) {
  for (const o of document.querySelectorAll('#ranges button')) o.classList.toggle('active', Number(o.dataset.min) === min);
}

// An event's "show it on the chart": the range that holds it, zoomed to its time.
document.addEventListener('velora:chart-at', (ev) => {
  const f = chartFocus(ev.detail, Date.now());
  if (!f) return;
  histMin = f.range;
  focus = { min: f.min, max: f.max };
  markRange(histMin);
  if (isCurrent('overview')) reload('overview');
  else showPage('overview');
});

async function drawOverview() {
  const a = app();
  if (!a || hidden() || !isCurrent('overview')) return;
  // A failed list leaves its chart as it was; the next refresh tries again.
  const get = (key) => a.Series(key, histMin).then((v) => v || [], () => null);

  const [gw, inet, loss, rssi, cpu, mem] = await Promise.all(
    ['gw_rtt', 'inet_rtt', 'inet_loss', 'rssi', 'cpu', 'mem'].map(get));
  if (hidden()) return;
  if (gw && inet) plot('chLatency', [line('router', '#22c55e', null, 'ms'), line('internet', '#38bdf8', null, 'ms')], toAligned(gw, inet));
  if (loss) plot('chLoss', [line('loss', '#ef4444', { fill: 'rgba(239,68,68,.12)' }, '%')], single(loss));

  const [udpLoss, udpJit] = await Promise.all(['udp_loss', 'udp_jitter'].map(get));
  if (hidden()) return;
  if (udpLoss && udpJit) {
    const data = toAligned(udpLoss, udpJit);
    const lossMax = maxOf(data[1], 2);
    const jitMax = maxOf(data[2], 20);
    plot('chCall', [
      line('UDP loss', '#ef4444', { fill: 'rgba(239,68,68,.10)', scale: 'y' }, '%'),
      line('jitter', '#a78bfa', { scale: 'j' }, 'ms'),
    ], data, {
      scales: { x: { time: true }, y: { range: [0, lossMax] }, j: { range: [0, jitMax] } },
      axes: [
        timeAxis(),
        axis({ scale: 'y', values: (u, s) => s.map((n) => n + '%') }),
        axis({ scale: 'j', side: 1, size: 60, grid: { show: false }, values: (u, s) => s.map((n) => n + ' ms') }),
      ],
    });
  }
  // A wired computer has no Wi-Fi chart; one whose Wi-Fi dropped keeps it while the range
  // shows its signal.
  if (rssi) {
    const shown = wifiChartShown(lastStatus, rssi);
    $('cardWifi').hidden = !shown;
    if (shown) plotWifiQuality('chWifi', rssi, () => wifiBands);
    else destroyChart('chWifi');
  }
  if (cpu) plot('chCpu', [line('CPU', '#f59e0b', null, '%')], single(cpu));
  if (mem) plot('chMem', [line('memory', '#34d399', null, '%')], single(mem));

  const [rx, tx] = await Promise.all(['net_rx', 'net_tx'].map(get));
  if (hidden()) return;
  if (rx && tx) {
    plot('chNet', [line('down', '#38bdf8', { fill: 'rgba(56,189,248,.08)' }, 'Mbps'), line('up', '#f472b6', null, 'Mbps')],
      toAligned(rx, tx));
  }
  applyFocus();
}

// ── Speed test ────────────────────────────────────────────────────────────────────────

function showBandwidth(r) {
  const out = $('bwLine');
  out.textContent = '';
  for (const [cls, text] of bandwidthLine(r)) {
    if (cls === 'br') {
      out.append(document.createElement('br'));
      continue;
    }
    if (!cls) {
      out.append(text);
      continue;
    }
    const e = document.createElement('span');
    e.className = cls;
    e.textContent = text;
    out.append(e);
  }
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

// ── Wiring ────────────────────────────────────────────────────────────────────────────

registerPage('overview', drawOverview);
onStatus(drawStatus);

for (const b of document.querySelectorAll('#ranges button')) {
  b.addEventListener('click', () => {
    for (const o of document.querySelectorAll('#ranges button')) o.classList.toggle('active', o === b);
    histMin = Number(b.dataset.min);
    focus = null;
    reload('overview');
  });
}
$('bwBtn').addEventListener('click', runSpeedTest);
