// The Troubleshoot page: what to check, the run followed step by step, and the verdict
// with what to try next.

import { available } from '../api.js';
import { $, app, registerPage, showPage } from '../shell.js';
import { finishedHTML, inProgress, progressHTML, startInput, watchArgs } from '../troubleshoot_view.js';

let chips = null; // [{name, host}] once loaded
let picked = null;
let pollTimer = null;
let regionsRead = false; // the regions box set from the agent's kept choice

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

// The regions box from the choice the agent keeps with its settings, once per page load
// (from state, or asked for): afterwards the box is the user's, each change sent back.
async function readRegions(state) {
  if (regionsRead) return;
  let s = state;
  if (!s) {
    try {
      s = await app().TroubleshootState();
    } catch (e) {
      return;
    }
  }
  if (s && typeof s.regions === 'boolean' && !regionsRead) {
    $('tsRegions').checked = s.regions;
    regionsRead = true;
  }
}

async function start() {
  showError('');
  const a = app();
  if (!a) return;
  await readRegions();
  let msg;
  try {
    msg = await a.StartTroubleshoot(startInput(picked, $('tsInput').value), $('tsRegions').checked);
  } catch (e) {
    // What was typed is refused with the reason (400); anything else is the agent's fault.
    msg = e && e.status === 400 && e.message ? e.message : "Couldn't start the check.";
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
  readRegions(s);
  $('tsGo').disabled = !!s.running;
  if (s.result) render(s.running, s.result);
  if (s.running) pollTimer = setTimeout(poll, 500);
}

// Puts text on the clipboard: the agent's desktop clipboard when it has a window, else
// the browser's own (the page comes from http://127.0.0.1, which browsers count as a
// secure context), else the older copy command on a selected, unseen text box.
async function copyText(text) {
  const a = app();
  if (a && available('CopyText')) {
    try {
      if (await a.CopyText(text)) return true;
    } catch (e) {
      // the browser's clipboard next
    }
  }
  if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      // not allowed here: the copy command next
    }
  }
  return copyBySelection(text);
}

function copyBySelection(text) {
  const box = document.createElement('textarea');
  box.value = text;
  box.readOnly = true;
  box.style.position = 'fixed';
  box.style.top = '-1000px';
  box.style.opacity = '0';
  const before = document.activeElement;
  document.body.appendChild(box);
  box.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  }
  box.remove();
  if (before && typeof before.focus === 'function') before.focus();
  return ok;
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
    const ok = await copyText(r.text);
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
  // The agent keeps the regions choice with its settings.
  $('tsRegions').addEventListener('change', async () => {
    regionsRead = true;
    const a = app();
    if (!a || !available('SetTroubleshootRegions')) return;
    try {
      await a.SetTroubleshootRegions($('tsRegions').checked);
    } catch (e) {
      // kept the next time a check starts with it
    }
  });
  // An application card's "Troubleshoot" (the Apps page).
  document.addEventListener('velora:troubleshoot', (ev) => troubleshootApp(ev.detail));
}

setup();
registerPage('troubleshoot', async () => {
  await loadChips();
  await poll();
});
