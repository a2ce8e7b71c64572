// The Troubleshoot page's texts and markup, from a troubleshooter result. Pure: no DOM and
// no calls, so that every rule is tested on its own.

import { esc, num, round0 } from './format.js';

// Each step state's mark, spoken label and colour class.
export const STEP_MARKS = {
  wait: { mark: '○', label: 'Waiting', tone: 'muted' },
  run: { mark: '…', label: 'Running', tone: 'accent' },
  ok: { mark: '✓', label: 'Passed', tone: 'good' },
  warn: { mark: '!', label: 'Warning', tone: 'warn' },
  bad: { mark: '✕', label: 'Failed', tone: 'bad' },
  skip: { mark: '–', label: 'Not needed', tone: 'muted' },
  unavail: { mark: '?', label: "Couldn't run", tone: 'warn' },
};

// The verdict box's colour and icon by level.
export const LEVELS = {
  ok: { tone: 'good', icon: '✓' },
  warn: { tone: 'warn', icon: '!' },
  bad: { tone: 'bad', icon: '✕' },
  info: { tone: 'accent', icon: 'i' },
};

// What StartTroubleshoot gets: the picked chip's name while the field still holds its
// host (so the answer names the application), else the field as typed.
export function startInput(picked, field) {
  if (picked && String(field).trim() === picked.host) return picked.name;
  return field;
}

// The AddCustomApp arguments for "Watch this site".
export function watchArgs(r) {
  if (r.watchType === 'tcp') {
    return { name: r.target + ':' + r.watchPort, host: r.watchHost, type: 'tcp', port: r.watchPort };
  }
  return { name: r.target, host: r.watchHost || r.url, type: 'http' };
}

// A run still going: the steps so far, or only its name right after the start.
export function inProgress(running, r) {
  return running || !r.verdict;
}

export function stepsHTML(steps) {
  return '<ul class="ts-steps">' + (steps || []).map((s) => {
    const m = STEP_MARKS[s.state] || STEP_MARKS.wait;
    return '<li class="ts-step ' + m.tone + '" data-key="' + esc(s.key) + '" data-state="' + esc(s.state) + '">' +
      '<span class="ts-mark" title="' + m.label + '" aria-label="' + m.label + '">' + m.mark + '</span>' +
      '<b>' + esc(s.name) + '</b> <span class="ts-detail">' + esc(s.detail) + '</span></li>';
  }).join('') + '</ul>';
}

export function progressHTML(r) {
  return '<div class="card ts-progress"><div class="card-h">Diagnosing ' + esc(r.target) +
    '… about 20 seconds</div>' + stepsHTML(r.steps) + '</div>';
}

function cellTone(state) {
  return { ok: 'good', bad: 'bad', warn: 'warn' }[state] || 'muted';
}

export function regionsHTML(r) {
  if (!Array.isArray(r.regions) || r.regions.length === 0) return '';
  const cells = [];
  if (r.you) cells.push({ ...r.you, you: true });
  for (const g of r.regions) cells.push(g);
  return '<div class="card ts-regions"><div class="card-h">From 4 regions — is it just you? ' +
    '<span class="muted">(whole request time)</span></div><div class="ts-grid">' +
    cells.map((c) => '<div class="ts-cell' + (c.you ? ' you' : '') + '"><b>' + esc(c.name) + '</b>' +
      '<span class="' + cellTone(c.state) + '">' + esc(c.text) + '</span></div>').join('') +
    '</div></div>';
}

export function routeHTML(r) {
  if (!r.showRoute || !Array.isArray(r.hops) || r.hops.length === 0) return '';
  const rows = r.hops.map((h) => '<tr' + (h.hot ? ' class="hot"' : '') + '><td>' + esc(h.hop) + '</td><td>' +
    esc(h.addr) + (h.where ? ' <span class="muted">' + esc(h.where) + '</span>' : '') + '</td>' +
    '<td class="num">' + (h.addr === '*' ? '—' : esc(num(h.avgMs)) + ' ms') + '</td>' +
    '<td class="num">' + esc(num(h.lossPct)) + '%</td></tr>').join('');
  return '<div class="card ts-route"><div class="card-h">Route to ' + esc(r.target) + '</div>' +
    '<table class="ts-hops"><thead><tr><th>#</th><th>Address</th><th class="num">Latency</th>' +
    '<th class="num">Loss</th></tr></thead><tbody>' + rows + '</tbody></table></div>';
}

export function verdictHTML(r, canWatch) {
  const v = r.verdict;
  const l = LEVELS[v.level] || LEVELS.info;
  let html = '<div class="card ts-verdict ' + l.tone + '" data-level="' + esc(v.level) + '">' +
    '<div class="ts-title"><span class="ts-icon">' + l.icon + '</span><span id="tsTitle">' + esc(v.title) + '</span></div>' +
    '<p class="ts-body selectable">' + esc(v.body) + '</p>';
  if (r.notice) {
    html += '<p class="ts-notice"><span class="warn">⚠</span> <b>' + esc(r.notice.title) + '</b> ' +
      esc(r.notice.body) + '</p>';
  }
  html += '<div class="ts-next">What to try next</div><ul class="ts-todo">' +
    (v.todo || []).map((t) => '<li>' + esc(t) + '</li>').join('') + '</ul>' +
    '<div class="ts-actions">' +
    '<button class="btn ghost small" data-act="copy" title="Copies the answer and every check as plain text — for an email or support ticket">Copy report</button>' +
    (canWatch && !r.app ? '<button class="btn ghost small" data-act="watch">Watch this site</button>' : '') +
    '<button class="btn ghost small" data-act="again">Run again</button></div>' +
    '<div class="ts-msg muted" hidden></div></div>';
  return html;
}

export function finishedHTML(r, canWatch) {
  return verdictHTML(r, canWatch) + regionsHTML(r) + routeHTML(r) +
    '<div class="card ts-checked"><div class="card-h">What was checked · ' + esc(r.at) + ' · took ' +
    round0(num(r.tookS)) + ' s</div>' + stepsHTML(r.steps) + '</div>';
}
