// The Path page: the hop table toward the chosen destination, read so that loss at one
// router only is not taken for the path losing traffic; and a form to trace more hosts.

import { destSignature, hopRows, pathConclusion } from '../views.js';
import { $, app, confirmAction, hidden, isCurrent, pathButtons, registerPage, reload } from '../shell.js';

const DEFAULT_DEST = 'dns_google';
const PATH_PREFIX = 'path_';
let hopDest = DEFAULT_DEST;
let hopHistMin = 15;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function drawButtons(targets) {
  const box = $('hopDests');
  box.textContent = '';
  for (const t of targets) {
    const b = el('button', t.kind === hopDest ? 'active' : '', t.label);
    b.addEventListener('click', () => {
      hopDest = t.kind;
      reload('hops');
    });
    if (t.kind.startsWith(PATH_PREFIX)) {
      const x = el('span', 'dest-x', '×');
      x.title = 'Stop tracing ' + t.label;
      x.addEventListener('click', async (ev) => {
        ev.stopPropagation();
        const who = t.label || 'this destination';
        const yes = await confirmAction('Stop tracing ' + who + '?',
          'Hop-by-hop tracing to ' + who + ' stops and its recorded hop history is deleted. You can add the destination again later, but the past traces will not come back.',
          'Stop tracing');
        if (!yes) return;
        try { await app().RemovePath(t.kind.slice(PATH_PREFIX.length)); } catch (e) { /* redrawn below */ }
        if (hopDest === t.kind) hopDest = DEFAULT_DEST;
        pathButtons.sig = '';
        reload('hops');
      });
      b.append(x);
    }
    box.append(b);
  }
}

async function drawHops() {
  const a = app();
  if (!a || hidden() || !isCurrent('hops')) return;
  let targets;
  try { targets = (await a.TraceTargets()) || []; } catch (e) { return; }
  if (!targets.some((t) => t.kind === hopDest)) hopDest = DEFAULT_DEST;
  const sig = destSignature(targets, hopDest);
  if (sig !== pathButtons.sig) {
    pathButtons.sig = sig;
    drawButtons(targets);
  }
  let hops;
  try { hops = (await a.Hops(hopDest, hopHistMin)) || []; } catch (e) { return; }
  const body = $('hopRows');
  body.textContent = '';
  const rows = hopRows(hops);
  if (!rows.length) {
    const tr = el('tr');
    const td = el('td', 'muted', 'No trace data yet — first round runs within a minute.');
    td.colSpan = 5;
    tr.append(td);
    body.append(tr);
  }
  for (const r of rows) {
    const tr = el('tr');
    const loss = el('td', r.lossTone, r.loss);
    if (r.lossTip) loss.title = r.lossTip;
    tr.append(el('td', '', r.hop), el('td', 'mono', r.addr), loss, el('td', '', r.avg), el('td', '', r.sent));
    body.append(tr);
  }
  const end = pathConclusion(hops);
  const verdict = $('hopVerdict');
  verdict.textContent = end.text;
  verdict.className = 'path-verdict' + (end.tone ? ' ' + end.tone : '');
  verdict.hidden = !end.text;
}

async function addPath() {
  const a = app();
  const host = $('pathHost').value.trim();
  if (!a || !host) return;
  const msg = $('pathMsg');
  msg.textContent = 'Checking…';
  try {
    await a.AddPath(host, $('pathProto').value, 0);
    $('pathHost').value = '';
    msg.textContent = 'Added — first trace within a minute.';
    pathButtons.sig = '';
    reload('hops');
  } catch (e) {
    msg.textContent = e.message;
  }
}

registerPage('hops', drawHops);
for (const b of document.querySelectorAll('#hopRanges button')) {
  b.addEventListener('click', () => {
    for (const o of document.querySelectorAll('#hopRanges button')) o.classList.toggle('active', o === b);
    hopHistMin = Number(b.dataset.min);
    reload('hops');
  });
}
$('pathAdd').addEventListener('click', addPath);
$('pathHost').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') addPath(); });
