// The frame every page shares: navigation, the status pill, the export box, the
// confirmation dialog, the update prompt, the timers and the agent's events. The page is
// built to cost nothing while hidden: timers stop and charts are destroyed until it shows
// again.

import { available, connect, shellToken, tokenFrom } from './api.js';
import { destroyCharts } from './charts.js';
import { exportView, pillView, num } from './format.js';
import { exclusive } from './poll.js';
import { wordsFor } from './views.js';

export const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
export const hidden = () => document.visibilityState === 'hidden';

// ── The agent ─────────────────────────────────────────────────────────────────────────

const SHELL_TOKEN = shellToken();
const TOKEN = SHELL_TOKEN || tokenFrom(location.hash);

// True in the agent's own window (it hands the token over itself); false in a browser,
// where the address's fragment brought it. Links leave the window only through the agent,
// while a browser opens them in a tab of its own.
export const inAppWindow = SHELL_TOKEN !== '';
const agent = connect({ token: TOKEN });

// The bound App, or nothing while the bridge is not in place (no token yet).
export function app() {
  return TOKEN ? agent.app : null;
}

// ── Pages and navigation ──────────────────────────────────────────────────────────────

const PAGES = ['overview', 'apps', 'hops', 'events', 'troubleshoot', 'settings', 'help'];
// Pages that the 10 s refresh redraws while they show.
const REFRESHED = ['overview', 'apps', 'hops', 'events'];
// Each page's module registers its loader; pages still to come have none.
const loaders = {};
let currentPage = 'overview';
let pointerOnChart = false;

export function registerPage(name, load) {
  loaders[name] = exclusive(load);
}

export function isCurrent(name) {
  return currentPage === name;
}

// Draws the named page again now (or right after the draw in flight, with fresh figures).
export function reload(name) {
  if (loaders[name]) loaders[name].request();
}

function selectPage(name) {
  currentPage = name;
  for (const b of document.querySelectorAll('#nav button')) b.classList.toggle('active', b.dataset.page === name);
  for (const p of PAGES) $('page-' + p).hidden = p !== name;
  reload(name);
}

// The Path page's destination buttons, by the signature they were drawn for; emptied
// whenever applications or paths change, so that they are drawn afresh.
export const pathButtons = { sig: '' };
export function forgetPathButtons() {
  pathButtons.sig = '';
}

// A chart added after start-up: while the pointer rests on it the refresh waits.
export function watchChart(el) {
  el.addEventListener('mouseenter', () => { pointerOnChart = true; });
  el.addEventListener('mouseleave', () => { pointerOnChart = false; });
}

export function showPage(name) {
  const b = document.querySelector('#nav button[data-page="' + name + '"]');
  if (b) b.click();
}

function refreshVisible() {
  if (hidden() || pointerOnChart || !REFRESHED.includes(currentPage)) return;
  if (loaders[currentPage]) loaders[currentPage].tick();
}

// ── Status: the pages draw it, the shell draws the pill ───────────────────────────────

const statusViews = [];
let lastStatus = null;

// fn(status) runs with every status map that arrives.
export function onStatus(fn) {
  statusViews.push(fn);
}

function drawPill() {
  const v = pillView(lastStatus, agent.online);
  const pill = $('pill');
  pill.classList.toggle('paused', v.state === 'paused');
  pill.classList.toggle('offline', v.state === 'offline');
  pill.classList.toggle('tone-warn', v.tone === 'warn');
  pill.classList.toggle('tone-bad', v.tone === 'bad');
  $('pillA').textContent = v.a;
  $('pillB').textContent = v.b;
}

const statusPoll = exclusive(async () => {
  const a = app();
  if (!a || hidden()) return;
  let s;
  try {
    s = await a.Status();
  } catch (e) {
    return; // the previous figures stay; the next tick tries again
  }
  if (!s) return;
  lastStatus = s;
  applyWords(s.platform);
  for (const fn of statusViews) fn(s);
  drawPill();
});

export function refreshStatus() {
  return statusPoll.request();
}

// ── Export box ────────────────────────────────────────────────────────────────────────

function setupExport() {
  $('export').hidden = !available('ExportReport');
  if (!available('ExportReport')) return;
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
        const v = exportView(await a.ExportReport(Number(b.dataset.min), hide.checked));
        // Without a desktop window to save it, the agent hands the document to this page
        // once, at an address of its own; the browser saves it.
        if (v.download) {
          const link = document.createElement('a');
          link.href = v.download.url;
          link.download = v.download.name;
          link.hidden = true;
          document.body.appendChild(link);
          link.click();
          link.remove();
        }
        msg.textContent = v.message;
        if (v.message && !v.keep) {
          setTimeout(() => { if (msg.textContent.startsWith('Saved')) msg.textContent = ''; }, 8000);
        }
      } catch (e) {
        msg.textContent = e.message;
      }
    });
  }
}

// ── Confirmation dialog ───────────────────────────────────────────────────────────────

export function confirmAction(title, body, label) {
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

// ── Update prompt ─────────────────────────────────────────────────────────────────────

const updatePoll = exclusive(async () => {
  const a = app();
  if (!a || hidden() || !available('UpdateStatus')) return;
  let u;
  try {
    u = await a.UpdateStatus();
  } catch (e) {
    return;
  }
  if (u) drawUpdate(u);
});

function drawUpdate(u) {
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
  const install = $('updInstall');
  const later = $('updLater');
  // An update that did not start was rolled back: said until the user closes it, while no
  // offer is shown (that version is not offered again until a newer one or "Check now").
  const rolledBack = !!u.didNotStart && !(u.version && u.show);
  banner.hidden = !(u.version && u.show) && !rolledBack;
  if (banner.hidden) return;
  banner.classList.toggle('urgent', !rolledBack && !!u.urgent);
  install.hidden = false;
  install.disabled = false;
  later.hidden = false;
  later.disabled = false;
  install.textContent = 'Install';
  later.textContent = 'Later';
  if (rolledBack) {
    $('updTitle').textContent = u.didNotStart + ' did not start — you are back on ' + u.current;
    $('updNotes').textContent = 'Nothing else changed. It is not offered again until a newer version is out, or you press "Check now" on the Help page.';
    install.hidden = true;
    later.textContent = 'OK';
    return;
  }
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
  // A copy installed by the package manager is updated there: the banner says so and
  // offers no Install.
  if (u.packaged) {
    install.hidden = true;
    if (u.state !== 'downloading' && u.state !== 'installing' && u.message) {
      $('updNotes').textContent = (u.notes ? u.notes + ' ' : '') + u.message;
    }
  }
}

// Runs the update prompt once more now (after an update button).
export function refreshUpdate() {
  return updatePoll.request();
}

function setupUpdate() {
  if (!available('InstallUpdate') || !available('DismissUpdate')) return;
  const after = (p) => p.catch(() => {}).then(() => updatePoll.request());
  $('updInstall').addEventListener('click', () => { const a = app(); if (a) after(a.InstallUpdate()); });
  const aboutInstall = $('aboutInstall');
  if (aboutInstall) aboutInstall.addEventListener('click', () => { const a = app(); if (a) after(a.InstallUpdate()); });
  $('updLater').addEventListener('click', () => { const a = app(); if (a) after(a.DismissUpdate()); });
}

// ── Events from the agent ─────────────────────────────────────────────────────────────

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

// ── Timers and visibility ─────────────────────────────────────────────────────────────

let timers = [];

function startTimers() {
  stopTimers();
  timers = [setInterval(() => statusPoll.tick(), 5000), setInterval(refreshVisible, 10000)];
  if (available('UpdateStatus')) timers.push(setInterval(() => updatePoll.tick(), 3000));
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
  reload(currentPage);
  updatePoll.request();
  startTimers();
}

// ── Start-up ──────────────────────────────────────────────────────────────────────────

// The words for the system the agent runs on, wherever the pages mark one.
let wordsOf = null;
function applyWords(platform) {
  const words = wordsFor(platform);
  if (words === wordsOf) return;
  wordsOf = words;
  for (const el of document.querySelectorAll('[data-word]')) {
    if (Object.hasOwn(words, el.dataset.word)) el.textContent = words[el.dataset.word];
  }
}

function wireControls() {
  applyWords(undefined);
  for (const b of document.querySelectorAll('#nav button')) b.addEventListener('click', () => selectPage(b.dataset.page));
  for (const el of document.querySelectorAll('.chart')) watchChart(el);
  setupExport();
  setupUpdate();
  // A stopped agent shows at once; its return shows with the next answer.
  agent.onChange(drawPill);
}

export async function start() {
  wireControls();
  while (!app()) await sleep(120);
  const a = app();
  try { $('ver').textContent = 'v' + (await a.AppVersion()); } catch (e) { /* stays empty */ }
  try { await a.Edition(); } catch (e) { /* this system is always the desktop edition */ }
  await refreshStatus();
  reload(currentPage);
  updatePoll.request();
  startTimers();
  document.addEventListener('visibilitychange', onVisibility);
  listenForEvents();
}
