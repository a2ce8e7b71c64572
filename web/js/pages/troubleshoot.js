// The Troubleshoot page: what to check, the run followed step by step, and the verdict
// with what to try next.

import { available } from '../api.js';
import { $, app, registerPage, showPage } from '../shell.js';
import { finishedHTML, inProgress, progressHTML, startInput, watchArgs } from '../troubleshoot_view.js';

let chips = null; // [{name, host}] once loaded
let picked = null;
let pollTimer = null;

async function loadChips() {
  if (chips) return;
  const a = app();
  if (!a) return;
  let list;
  try {
    list = await a.TroubleshootApps();
  } catch (e) {
    return; // tried again the next time the page shows
  }
  chips = Array.isArray(list) ? list : [];
  const box = $('tsChips');
  box.textContent = '';
  for (const c of chips) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'chip';
    b.textContent = c.name;
    b.title = 'Diagnose ' + c.name + ' (' + c.host + ')';
    b.addEventListener('click', () => {
      pick(c);
      start();
    });
    box.appendChild(b);
  }
  $('tsChipsLine').hidden = chips.length === 0;
}

function pick(c) {
  picked = c;
  for (const b of $('tsChips').children) b.classList.toggle('active', c && b.textContent === c.name);
  if (c) $('tsInput').value = c.host;
}

function showError(text) {
  const e = $('tsError');
  e.textContent = text;
  e.hidden = !text;
}

async function start() {
  showError('');
  const a = app();
  if (!a) return;
  let msg;
  try {
    msg = await a.StartTroubleshoot(startInput(picked, $('tsInput').value), $('tsRegions').checked);
  } catch (e) {
    msg = "Couldn't start the check.";
  }
  if (msg) {
    showError(msg);
    return;
  }
  poll();
}

async function poll() {
  clearTimeout(pollTimer);
  pollTimer = null;
  const a = app();
  if (!a) return;
  let s;
  try {
    s = await a.TroubleshootState();
  } catch (e) {
    return;
  }
  if (!s) return;
  $('tsGo').disabled = !!s.running;
  if (s.result) render(s.running, s.result);
  if (s.running) pollTimer = setTimeout(poll, 500);
}

function render(running, r) {
  const out = $('tsOut');
  if (inProgress(running, r)) {
    out.innerHTML = progressHTML(r);
    return;
  }
  out.innerHTML = finishedHTML(r, available('AddCustomApp'));
  const msg = out.querySelector('.ts-msg');
  const say = (t) => { msg.textContent = t; msg.hidden = !t; };
  out.querySelector('[data-act="again"]').addEventListener('click', start);
  const copy = out.querySelector('[data-act="copy"]');
  copy.addEventListener('click', async () => {
    let ok = false;
    try {
      if (available('CopyText')) ok = await app().CopyText(r.text);
      else { await navigator.clipboard.writeText(r.text); ok = true; }
    } catch (e) { ok = false; }
    copy.textContent = ok ? 'Copied ✓' : "Couldn't copy";
    setTimeout(() => { copy.textContent = 'Copy report'; }, 1800);
  });
  const watch = out.querySelector('[data-act="watch"]');
  if (watch) {
    watch.addEventListener('click', async () => {
      try {
        await app().AddCustomApp(watchArgs(r));
        say(r.target + ' is now monitored — see Apps.');
      } catch (e) {
        say(e.message);
      }
    });
  }
}

// Shows this page and troubleshoots the target (an application card's "Troubleshoot").
export async function troubleshootApp(target) {
  showPage('troubleshoot');
  await loadChips();
  const c = (chips || []).find((x) => x.name === target);
  if (c) pick(c);
  else {
    pick(null);
    $('tsInput').value = target;
  }
  start();
}

function setup() {
  $('tsForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    start();
  });
  $('tsInput').addEventListener('input', () => pick(null));
  // An application card's "Troubleshoot" (the Apps page).
  document.addEventListener('velora:troubleshoot', (ev) => troubleshootApp(ev.detail));
}

setup();
registerPage('troubleshoot', async () => {
  await loadChips();
  await poll();
});
