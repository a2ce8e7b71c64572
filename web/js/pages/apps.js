// The Apps page: one card per watched application with its status, figure, sparkline and
// the phases of a fresh connection; open cards show history charts; presets and a form
// add more.

import { axis, charts, destroyChart, line, plot, single, timeAxis, withUnit } from '../charts.js';
import {
  appRecord, checkLine, figureOf, historyCaption, isHTTP, needsLook, phaseBar, PHASES, pillOf, presetChips, sparkPath,
  TRANSFER_COLOR, whyLine,
} from '../views.js';
import { $, app, confirmAction, forgetPathButtons, hidden, isCurrent, registerPage, reload, showPage, watchChart } from '../shell.js';

const openDetails = new Set();
let appHistMin = 60;
const RANGES = [['Live', 15], ['1h', 60], ['6h', 360], ['24h', 1440], ['7d', 10080]];

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function dot(color) {
  const d = el('span', 'dot');
  d.style.background = color;
  return d;
}

function sparkline(spark) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 120 28');
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('class', 'spark');
  const d = sparkPath(spark);
  if (d) {
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', d);
    p.setAttribute('class', 'spark-line');
    svg.append(p);
  }
  return svg;
}

function detailRow(color, label, value) {
  const r = el('div', 'drow');
  if (color) r.append(dot(color));
  r.append(el('span', 'drow-l', label), el('span', 'drow-v', value));
  return r;
}

function buildCard(c) {
  const card = el('div', 'card app-card');
  card.dataset.id = c.id;
  const name = c.name || '';
  const [word, tone] = pillOf(c.status);

  const head = el('div', 'app-head');
  const nm = el('div', 'app-name', name);
  nm.title = name + ' — ' + (c.host || '');
  const pill = el('span', 'spill ' + tone, word);
  const x = el('button', 'app-x', '×');
  x.title = 'Stop monitoring ' + name;
  head.append(nm, pill, x);

  const fig = figureOf(c);
  const figure = el('div', 'app-fig', fig.value);
  const sub = el('div', 'app-sub muted', fig.sub);
  const why = whyLine(c);
  const said = why ? [el('div', 'app-why ' + (c.status === 'down' ? 'bad' : 'warn'), why)] : [];

  const chevron = el('span', 'chev', '⌄');
  const phaseRow = el('div', 'phase-row');
  if (c.conn) {
    const bar = phaseBar(c.conn);
    if (bar.segments.length) {
      const b = el('div', 'pbar');
      for (const s of bar.segments) {
        const seg = el('span', 'pseg');
        seg.style.background = s.color;
        seg.style.width = s.pct + '%';
        seg.title = s.tip;
        b.append(seg);
      }
      phaseRow.append(b);
    }
    phaseRow.append(chevron);
    const slow = el('div', 'slowest muted');
    slow.append(dot(bar.slowest.color), 'slowest: ' + bar.slowest.label + ' ' + bar.slowest.value + ' ms');
    card.append(head, figure, sub, ...said, sparkline(c.spark), phaseRow, slow);
  } else {
    phaseRow.classList.add('right');
    phaseRow.append(chevron);
    card.append(head, figure, sub, ...said, sparkline(c.spark), phaseRow);
  }

  const check = el('div', 'app-check muted', checkLine(c));
  const ts = el('button', 'btn ghost small' + (needsLook(c) ? ' hot' : ''), 'Troubleshoot');
  ts.title = 'Find out why ' + name + " isn't working";
  card.append(check, ts);

  const hist = el('div', 'app-hist');
  hist.hidden = true;
  const ranges = el('div', 'ranges');
  for (const [label, min] of RANGES) {
    const b = el('button', min === appHistMin ? 'active' : '', label);
    b.dataset.min = String(min);
    ranges.append(b);
  }
  const respChart = el('div', 'chart small');
  respChart.id = 'chApp_' + c.id;
  watchChart(respChart);
  hist.append(ranges, el('div', 'card-h', historyCaption(c)), respChart);
  if (isHTTP(c)) {
    hist.append(el('div', 'card-h', 'Full connection by phase (ms) — fresh connection every minute; bar height = time to first byte'));
    const legend = el('div', 'legend');
    for (const p of PHASES) {
      const item = el('span', 'legend-i');
      item.append(dot(p.color), p.label);
      legend.append(item);
    }
    const phChart = el('div', 'chart phase');
    phChart.id = 'chPh_' + c.id;
    watchChart(phChart);
    hist.append(legend, phChart);

    const details = el('div', 'details');
    const left = el('div');
    const h1 = el('div', 'card-h', 'Every minute — fresh connection');
    left.append(h1);
    if (c.conn) {
      h1.append(' ', el('span', 'muted', '(15-min average of ' + c.conn.samples + ')'));
      for (const p of PHASES) left.append(detailRow(p.color, p.label, c.conn[p.key] + ' ms'));
      left.append(detailRow('', 'Full connection (time to first byte)', c.conn.ttfbMs + ' ms'));
    } else {
      left.append(el('div', 'muted', 'first result within a minute'));
    }
    const right = el('div');
    const h2 = el('div', 'card-h', 'Every 10 minutes — page download');
    right.append(h2);
    if (c.page) {
      h2.append(' ', el('span', 'muted', '(last-hour average of ' + c.page.samples + ')'));
      right.append(detailRow(TRANSFER_COLOR, 'Data transfer', c.page.xferMs + ' ms'));
      right.append(detailRow('', 'Time to last byte', c.page.ttlbMs + ' ms'));
    } else {
      right.append(el('div', 'muted', 'first result within 10 minutes'));
    }
    details.append(left, right);
    hist.append(details);
  }
  card.append(hist);

  ts.addEventListener('click', (ev) => {
    ev.stopPropagation();
    // The Troubleshoot page takes the target from this event.
    document.dispatchEvent(new CustomEvent('velora:troubleshoot', { detail: c.tsTarget || c.host }));
    showPage('troubleshoot');
  });
  x.addEventListener('click', async (ev) => {
    ev.stopPropagation();
    const who = name || 'this application';
    const yes = await confirmAction('Stop monitoring ' + who + '?',
      'Monitoring stops and the response-time history collected for ' + who + ' is deleted. You can add it again at any time, but the past data will not come back.',
      'Stop monitoring');
    if (!yes) return;
    try { await app().RemoveApp(c.id); } catch (e) { /* the next draw shows what is left */ }
    forgetPathButtons();
    reload('apps');
  });
  ranges.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    appHistMin = Number(b.dataset.min);
    for (const r of document.querySelectorAll('#appGrid .app-hist .ranges button')) r.classList.toggle('active', Number(r.dataset.min) === appHistMin);
    for (const o of document.querySelectorAll('#appGrid .app-card.open')) drawAppChart(o.dataset.id, o.dataset.http === '1');
  });
  hist.addEventListener('click', (ev) => ev.stopPropagation());
  card.dataset.http = isHTTP(c) ? '1' : '0';
  card.addEventListener('click', () => setOpen(card, !card.classList.contains('open')));
  return card;
}

function setOpen(card, open) {
  card.classList.toggle('open', open);
  card.querySelector('.app-hist').hidden = !open;
  if (open) {
    openDetails.add(card.dataset.id);
    drawAppChart(card.dataset.id, card.dataset.http === '1');
  } else {
    openDetails.delete(card.dataset.id);
  }
}

// The card's elements are rebuilt on every refresh: a chart drawn into an earlier one is
// destroyed first, so the new element gets a chart of its own.
function freshChart(id) {
  const have = charts[id];
  if (have && have.u.root && !have.u.root.isConnected) destroyChart(id);
}

async function drawAppChart(id, http) {
  const a = app();
  if (!a) return;
  freshChart('chApp_' + id);
  freshChart('chPh_' + id);
  const resp = await a.Series('app_' + id, appHistMin).then((v) => v || [], () => []);
  plot('chApp_' + id, [line('response', '#38bdf8', { fill: 'rgba(56,189,248,.07)' }, 'ms')], single(resp), { height: 130 });
  if (!http) return;
  const ph = await a.AppPhases(id, appHistMin).then((v) => v, () => null);
  if (!ph || !Array.isArray(ph[0]) || ph[0].length === 0) return;
  plotStackedPhases('chPh_' + id, ph);
}

// Each bucket is one bar as tall as the time to first byte, its phases stacked bottom-up.
function plotStackedPhases(id, ph) {
  const times = ph[0];
  const cols = PHASES.map((_, i) => (ph[i + 1] || []).map((v) => (typeof v === 'number' && isFinite(v) ? v : 0)));
  const totals = times.map((_, j) => cols.reduce((s, c) => s + c[j], 0));
  const top = 1.08 * Math.max(10, ...totals);
  const draw = (u) => {
    const ctx = u.ctx;
    const px = times.map((t) => u.valToPos(t, 'x', true));
    const gap = px.length > 1 ? px[1] - px[0] : 12 / 0.7 * devicePixelRatio;
    const w = Math.min(18 * devicePixelRatio, Math.max(2 * devicePixelRatio, gap * 0.7));
    ctx.save();
    for (let j = 0; j < times.length; j++) {
      let base = 0;
      for (let i = 0; i < PHASES.length; i++) {
        const v = cols[i][j];
        if (!v) continue;
        const y0 = u.valToPos(base, 'y', true);
        const y1 = u.valToPos(base + v, 'y', true);
        ctx.fillStyle = PHASES[i].color;
        ctx.fillRect(px[j] - w / 2, y1, w, y0 - y1);
        base += v;
      }
    }
    ctx.restore();
  };
  const hiddenLine = (label) => ({ label, stroke: 'transparent', width: 0, points: { show: false }, value: (u, v) => withUnit(v, 'ms') });
  plot(id, PHASES.map((p) => hiddenLine(p.short)).concat([hiddenLine('full connection')]), [times, ...cols, totals], {
    height: 170,
    scales: { x: { time: true }, y: { range: [0, top] } },
    axes: [timeAxis(), axis()],
    hooks: { draw: [draw] },
  });
}

async function drawApps() {
  const a = app();
  if (!a || hidden() || !isCurrent('apps')) return;
  let cards;
  try { cards = (await a.Apps()) || []; } catch (e) { return; }
  const grid = $('appGrid');
  grid.textContent = '';
  if (!cards.length) {
    grid.append(el('div', 'muted', 'Nothing monitored yet — pick an application below, or add any host.'));
  }
  for (const c of cards) {
    const card = buildCard(c);
    grid.append(card);
    if (openDetails.has(c.id)) setOpen(card, true);
  }
  let presets = [];
  try { presets = (await a.Presets()) || []; } catch (e) { presets = []; }
  const chips = $('presetChips');
  chips.textContent = '';
  for (const p of presetChips(presets, cards)) {
    const b = el('button', 'chip', p.name);
    b.disabled = p.disabled;
    b.addEventListener('click', async () => {
      const msg = $('appMsg');
      msg.textContent = 'Checking…';
      try {
        await a.AddPresetApp(p.key);
        msg.textContent = 'Added — first results within a minute.';
        forgetPathButtons();
        reload('apps');
      } catch (e) {
        msg.textContent = e.message;
      }
    });
    chips.append(b);
  }
}

async function addHost() {
  const a = app();
  const host = $('appHost').value.trim();
  if (!a || !host) return;
  const msg = $('appMsg');
  msg.textContent = 'Checking…';
  try {
    await a.AddCustomApp(appRecord(host, $('appType').value, $('appPort').value));
    $('appHost').value = '';
    msg.textContent = 'Added — first results within a minute.';
    forgetPathButtons();
    reload('apps');
  } catch (e) {
    msg.textContent = e.message;
  }
}

registerPage('apps', drawApps);
// An event's "open the application": its card, opened, on the Apps page.
document.addEventListener('velora:app', (ev) => {
  if (!ev.detail) return;
  openDetails.add(String(ev.detail));
  if (isCurrent('apps')) reload('apps');
  else showPage('apps');
});
$('appType').addEventListener('change', () => { $('appPort').hidden = $('appType').value !== 'tcp'; });
$('appAdd').addEventListener('click', addHost);
for (const id of ['appHost', 'appPort']) $(id).addEventListener('keydown', (ev) => { if (ev.key === 'Enter') addHost(); });
