// The live charts (uPlot, loaded by the page as the global uPlot) and their helpers. The
// registry `charts` holds each chart by the id of the element that holds it, so that a
// hidden page can free every drawing surface and a refresh can update a chart in place.

import { bandWord, fix1, wifiLegend } from './format.js';

export const charts = {};

export function destroyCharts() {
  for (const id of Object.keys(charts)) {
    forget(id);
    charts[id].u.destroy();
    const el = document.getElementById(id);
    if (el) el.textContent = '';
    delete charts[id];
  }
}

// Frees one chart, for an element that is rebuilt rather than updated.
export function destroyChart(id) {
  if (!charts[id]) return;
  forget(id);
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

// The steps of a time axis, in seconds: a minute at the finest. The finest bucket a chart
// draws is 30 s, and a finer step would write the same "5:10 PM" twice.
export const TIME_STEPS = [60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 14400, 21600, 28800, 43200,
  86400, 2 * 86400, 3 * 86400, 7 * 86400, 14 * 86400];

// The labels of a time axis at splits (Unix seconds) a step of seconds apart: the form
// follows the step, so that no two labels read the same; fmt formats a Date as 'hm'
// (5:10 PM), 'h' (5 PM) or 'day' (Oct 17). Steps of hours name the day where it turns
// (never on the first label). A label that would repeat the one before it stays empty.
export function timeLabels(splits, step, fmt) {
  let prev = null;
  let last = null;
  return splits.map((s, i) => {
    const d = new Date(s * 1000);
    const changed = prev === null || !sameDay(d, prev);
    prev = d;
    let label;
    if (step < 3600) label = fmt(d, 'hm');
    else if (step < 86400) label = i > 0 && changed ? fmt(d, 'day') : fmt(d, 'h');
    else label = fmt(d, 'day');
    if (label === last) return '';
    last = label;
    return label;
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
    incrs: TIME_STEPS,
    values: (u, splits, axisIdx, space, step) => timeLabels(splits, step, localeFormat),
  });
}

// The shortest span a time axis shows, in seconds. A chart with one point (or points all
// at one time) would otherwise be given a span of years around it.
export const MIN_SPAN = 600;

// The time axis's range for data from min to max (Unix seconds): the data's, widened to
// MIN_SPAN about its middle when shorter.
export function timeRange(min, max) {
  if (min == null || max == null || !isFinite(min) || !isFinite(max)) return [min, max];
  if (max - min >= MIN_SPAN) return [min, max];
  const mid = (min + max) / 2;
  return [mid - MIN_SPAN / 2, mid + MIN_SPAN / 2];
}

// The range the chart's time axis takes when asked for min to max, its data at times
// (sorted). The chart library gives data at a single time a span of a thousand days, and
// data of a few minutes a span as short; both get timeRange. A span the user chose by
// dragging across the chart stays as chosen.
export function chartTimeRange(times, min, max) {
  if (!times || !times.length) return [min, max];
  const first = times[0];
  const last = times[times.length - 1];
  if (first === last) return timeRange(first, last);
  if (min === first && max === last) return timeRange(min, max);
  return [min, max];
}

// The hover legend's value with its unit: "3.3 ms", "12.5%", "80.0 Mbps"; "--" at a gap.
export function withUnit(v, unit) {
  if (v == null || typeof v !== 'number' || !isFinite(v)) return '--';
  return fix1(v) + (unit === '%' ? '%' : ' ' + unit);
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

// A series drawn as a line; unit, when given, follows its value in the hover legend.
export function line(label, color, extra, unit) {
  const s = { label, stroke: color, width: 2, spanGaps: false };
  if (unit) s.value = (u, v) => withUnit(v, unit);
  return Object.assign(s, extra || {});
}

// Every chart follows its element's width as the window narrows or widens: the element
// is as wide as its card (the canvas inside does not hold it open), and a change of width
// resizes the chart in place.
const resizer = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
  for (const e of entries) {
    const c = charts[e.target.id];
    if (!c || c.el !== e.target) continue;
    const width = e.target.clientWidth;
    if (width <= 0 || width === c.w) continue;
    c.w = width;
    c.u.setSize({ width, height: c.u.height });
  }
}) : null;

// Stops following the element a chart was drawn into (a rebuilt page may have replaced it).
function forget(id) {
  if (resizer && charts[id]) resizer.unobserve(charts[id].el);
}

// Room on the right for the time axis's labels: each is centred on its time, and the last
// may sit at the very edge of the plot. A right-hand axis leaves that room already.
function rightPad(u, side, sidesWithAxes) {
  if (sidesWithAxes[1]) return 0;
  const ax = u.axes[0];
  let widest = 0;
  if (ax && Array.isArray(ax._values) && Array.isArray(ax.font)) {
    u.ctx.save();
    u.ctx.font = ax.font[0];
    for (const v of ax._values) if (v) widest = Math.max(widest, u.ctx.measureText(String(v)).width);
    u.ctx.restore();
  }
  return Math.max(25, Math.ceil(widest / (globalThis.devicePixelRatio || 1) / 2) + 4);
}

// Draws or updates the chart in element id. A chart with the same number of series and
// the same width only gets new data, so the hover cursor stays put and nothing flickers.
export function plot(id, series, data, options) {
  const el = document.getElementById(id);
  if (!el) return;
  const width = el.clientWidth || 800;
  const have = charts[id];
  if (have && have.n === series.length && have.w === width && have.el === el) {
    have.u.setData(data);
    return;
  }
  if (have) {
    forget(id);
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
  if (!opts.padding) opts.padding = [null, rightPad, null, null];
  // Whatever the chart's own scales, its time axis never spans less than MIN_SPAN.
  opts.scales = Object.assign({}, opts.scales);
  opts.scales.x = Object.assign({ time: true, range: (u, min, max) => chartTimeRange(u.data[0], min, max) }, opts.scales.x);
  charts[id] = { u: new globalThis.uPlot(opts, data, el), n: series.length, w: width, el };
  if (resizer) resizer.observe(el);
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
