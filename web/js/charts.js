// The live charts (uPlot, loaded by the page as the global uPlot) and their helpers. The
// registry `charts` holds each chart by the id of the element that holds it, so that a
// hidden page can free every drawing surface and a refresh can update a chart in place.

import { bandWord, wifiLegend } from './format.js';

export const charts = {};

export function destroyCharts() {
  for (const id of Object.keys(charts)) {
    charts[id].u.destroy();
    const el = document.getElementById(id);
    if (el) el.textContent = '';
    delete charts[id];
  }
}

// Frees one chart, for an element that is rebuilt rather than updated.
export function destroyChart(id) {
  if (!charts[id]) return;
  charts[id].u.destroy();
  delete charts[id];
}

const AXIS = { stroke: '#94a3b8', grid: { stroke: 'rgba(51,65,85,.4)', width: 1 }, ticks: { stroke: 'rgba(51,65,85,.4)', width: 1 } };

export function axis(extra) {
  return Object.assign({}, AXIS, extra || {});
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// The labels of a time axis at splits (Unix seconds) over a span of seconds: the form
// follows the span; fmt formats a Date as 'hm' (5:10 PM), 'h' (5 PM) or 'day' (Oct 17).
export function timeLabels(splits, span, fmt) {
  let prev = null;
  return splits.map((s, i) => {
    const d = new Date(s * 1000);
    const changed = prev === null || !sameDay(d, prev);
    prev = d;
    if (span <= 3 * 3600) return fmt(d, 'hm');
    if (span <= 2.5 * 86400) return i > 0 && changed ? fmt(d, 'day') : fmt(d, 'h');
    return changed ? fmt(d, 'day') : '';
  });
}

function localeFormat(d, form) {
  if (form === 'hm') return d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  if (form === 'h') return d.toLocaleTimeString([], { hour: 'numeric' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

export function timeAxis() {
  return axis({
    space: 80,
    values: (u, splits) => timeLabels(splits, u.scales.x.max - u.scales.x.min, localeFormat),
  });
}

// Two lists of points on one time axis; a series has a gap where it has no point.
export function toAligned(a, b) {
  a = a || [];
  b = b || [];
  const times = Array.from(new Set(a.map((p) => p.t).concat(b.map((p) => p.t)))).sort((x, y) => x - y);
  const ma = new Map(a.map((p) => [p.t, p.v]));
  const mb = new Map(b.map((p) => [p.t, p.v]));
  return [times, times.map((t) => (ma.has(t) ? ma.get(t) : null)), times.map((t) => (mb.has(t) ? mb.get(t) : null))];
}

export function single(points) {
  points = points || [];
  return [points.map((p) => p.t), points.map((p) => p.v)];
}

// The largest value of a list, at least floor; gaps (null) do not count.
export function maxOf(list, floor) {
  let m = floor;
  for (const v of list) if (v != null && v > m) m = v;
  return m;
}

export function line(label, color, extra) {
  return Object.assign({ label, stroke: color, width: 2, spanGaps: false }, extra || {});
}

// Draws or updates the chart in element id. A chart with the same number of series and
// the same width only gets new data, so the hover cursor stays put and nothing flickers.
export function plot(id, series, data, options) {
  const el = document.getElementById(id);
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
    axes: [timeAxis(), axis()],
    series: [{}].concat(series),
  }, options || {});
  charts[id] = { u: new globalThis.uPlot(opts, data, el), n: series.length, w: width };
}

// ── The Wi-Fi chart in the agent's quality bands rather than bare dBm ─────────────────

const WIFI_RANGE = [-95, -20];
const WIFI_FILLS = {
  excellent: 'rgba(34,197,94,.10)', good: 'rgba(163,230,53,.08)', fair: 'rgba(245,158,11,.08)',
  poor: 'rgba(239,68,68,.08)', worse: 'rgba(153,27,27,.12)',
};

// The dBm marks of the right axis: every band edge, and -40 to divide the long top band.
export function wifiMarks(bands) {
  const marks = new Set([-40]);
  for (const b of bands) {
    marks.add(b.fromDbm);
    marks.add(b.toDbm);
  }
  return Array.from(marks).sort((x, y) => y - x);
}

// bands() yields the bands to draw; they arrive with the status and may come after the chart.
export function plotWifiQuality(id, points, bands) {
  const fill = (u) => {
    const ctx = u.ctx;
    const { left, width } = u.bbox;
    ctx.save();
    for (const b of bands()) {
      const y1 = u.valToPos(b.toDbm, 'y', true);
      const y2 = u.valToPos(b.fromDbm, 'y', true);
      ctx.fillStyle = WIFI_FILLS[b.word] || 'transparent';
      ctx.fillRect(left, y1, width, y2 - y1);
    }
    ctx.restore();
  };
  plot(id, [line('signal', '#a78bfa', { value: (u, v) => wifiLegend(bands(), v) })], single(points), {
    height: 200,
    scales: { x: { time: true }, y: { range: WIFI_RANGE } },
    axes: [
      timeAxis(),
      { stroke: '#94a3b8', size: 70, grid: { show: false }, ticks: { show: false },
        splits: () => bands().map((b) => (b.fromDbm + b.toDbm) / 2),
        values: (u, s) => s.map((v) => bandWord(bands(), v)) },
      { scale: 'y', side: 1, size: 64, stroke: '#64748b', grid: { show: false }, ticks: { show: false }, gap: 4,
        splits: () => wifiMarks(bands()), values: (u, s) => s.map((n) => n + ' dBm') },
    ],
    hooks: { drawClear: [fill] },
  });
}
