// The Overview page: the banner and tiles from the status, the speed-test card and the
// history charts.

import { line, maxOf, axis, plot, plotWifiQuality, single, timeAxis, toAligned } from '../charts.js';
import {
  bandwidthLine, bannerView, callTile, dnsTile, gatewayTile, internetTile, ispTile, machineTile, wifiTile,
} from '../format.js';
import { $, app, hidden, isCurrent, onStatus, registerPage, reload } from '../shell.js';

// ── Banner and tiles ──────────────────────────────────────────────────────────────────

// The Wi-Fi quality bands of the latest status; the chart draws with them.
let wifiBands = [];

function setTile(id, t) {
  const el = $(id);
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
  setTile('tileGw', gatewayTile(s));
  setTile('tileIsp', ispTile(s));
  setTile('tileInet', internetTile(s));
  setTile('tileDns', dnsTile(s));
  setTile('tileWifi', wifiTile(s));
  setTile('tileSys', machineTile(s));
  setTile('tileCall', callTile(s));
  if (Array.isArray(s.wifiBands)) wifiBands = s.wifiBands;
}

// ── Charts ────────────────────────────────────────────────────────────────────────────

let histMin = 15;

async function drawOverview() {
  const a = app();
  if (!a || hidden() || !isCurrent('overview')) return;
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
        axis({ scale: 'y', values: (u, s) => s.map((n) => n + '%') }),
        axis({ scale: 'j', side: 1, size: 60, grid: { show: false }, values: (u, s) => s.map((n) => n + ' ms') }),
      ],
    });
  }
  if (rssi) plotWifiQuality('chWifi', rssi, () => wifiBands);
  if (cpu) plot('chCpu', [line('cpu %', '#f59e0b')], single(cpu));
  if (mem) plot('chMem', [line('mem %', '#34d399')], single(mem));

  const [rx, tx] = await Promise.all(['net_rx', 'net_tx'].map(get));
  if (hidden()) return;
  if (rx && tx) plot('chNet', [line('down', '#38bdf8', { fill: 'rgba(56,189,248,.08)' }), line('up', '#f472b6')], toAligned(rx, tx));
}

// ── Speed test ────────────────────────────────────────────────────────────────────────

function showBandwidth(r) {
  const out = $('bwLine');
  out.textContent = '';
  for (const [cls, text] of bandwidthLine(r)) {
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
    reload('overview');
  });
}
$('bwBtn').addEventListener('click', runSpeedTest);
