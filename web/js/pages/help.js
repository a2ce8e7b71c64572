// The Help page: feedback to the maker, this version and its updates, what the tray icon's
// colours mean, and guides on the maker's website.

import { available } from '../api.js';
import { $, app, inAppWindow, refreshUpdate, registerPage } from '../shell.js';
import { esc } from '../format.js';
import { feedbackURL, GUIDES, openFailedMessage, SITE_HOST, TRAY_LEGEND, versionLine } from '../views.js';

function say(line, text) {
  line.textContent = text;
  line.hidden = !text;
}

// Opens an address of the maker's website in the user's browser; when no browser opens,
// copies it, or at least shows it.
async function openOrCopy(url, line) {
  say(line, '');
  const a = app();
  if (!a) return;
  try {
    await a.OpenURL(url);
    return;
  } catch (e) {
    // the copy below
  }
  let copied = false;
  if (available('CopyText')) {
    try { copied = !!(await a.CopyText(url)); } catch (e) { copied = false; }
  }
  say(line, openFailedMessage(url, copied));
}

// The installation's description as the page last showed it, so that a click in a browser
// opens its tab at once: a tab opened after waiting for an answer may be taken for a pop-up.
let detailText = '';

async function details() {
  const a = app();
  if (!a || !available('AppDetails')) return '';
  try {
    return String((await a.AppDetails()) || '');
  } catch (e) {
    return '';
  }
}

async function showVersion() {
  const a = app();
  if (!a) return;
  if (available('AppDetails')) {
    try {
      detailText = String((await a.AppDetails()) || '');
      $('helpVersion').textContent = versionLine(detailText);
    } catch (e) {
      // nothing on failure
    }
    return;
  }
  // Until the installation can describe itself, the version alone.
  try {
    $('helpVersion').textContent = 'Velora Monitor ' + (await a.AppVersion());
  } catch (e) {
    // nothing on failure
  }
}

function drawLegend() {
  $('trayLegend').innerHTML = TRAY_LEGEND.map((g) =>
    '<li class="tray-item"><img class="tray-pic ' + g.grade + '" src="img/tray-' + g.grade + '.png" width="20" height="20" alt="">' +
    '<b>' + esc(g.word) + '</b> <span class="muted small">' + esc(g.text) + '</span></li>').join('');
  // A picture that is missing shows its colour instead.
  for (const img of $('trayLegend').querySelectorAll('img')) {
    img.addEventListener('error', () => {
      const dot = document.createElement('span');
      dot.className = img.className + ' missing';
      img.replaceWith(dot);
    }, { once: true });
  }
}

// In a browser a link opens the maker's page in a tab of its own; the window leaves
// itself only through the agent.
function openInTab(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}

function drawGuides() {
  const list = $('guideList');
  const target = inAppWindow ? '' : ' target="_blank" rel="noopener noreferrer"';
  list.innerHTML = GUIDES.map((g) => '<li><a href="' + esc(g.url) + '"' + target + '>' + esc(g.text) + '</a></li>').join('');
  if (!inAppWindow) return;
  for (const link of list.querySelectorAll('a')) {
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      openOrCopy(link.getAttribute('href'), $('guideMsg'));
    });
  }
}

function setup() {
  $('siteName').textContent = SITE_HOST;
  // The window hands the form to the browser; a page already in one opens it beside itself.
  $('feedbackWhere').textContent = inAppWindow ? 'in your browser' : 'in a new tab';
  drawLegend();
  // Links leave the window only through the agent, which opens the maker's pages alone; a
  // browser opens them itself.
  const canOpen = !inAppWindow || available('OpenURL');
  $('helpFeedback').hidden = !canOpen;
  $('helpGuides').hidden = !canOpen;
  if (canOpen) drawGuides();
  for (const b of $('helpFeedback').querySelectorAll('button[data-topic]')) {
    b.addEventListener('click', async () => {
      if (!inAppWindow) {
        openInTab(feedbackURL(b.dataset.topic, detailText));
        return;
      }
      openOrCopy(feedbackURL(b.dataset.topic, await details()), $('helpMsg'));
    });
  }

  // The update line and its buttons, once the agent checks for updates.
  const updates = available('UpdateStatus') && available('CheckForUpdates') && available('InstallUpdate');
  $('aboutUpdate').hidden = !updates;
  if (updates) {
    const check = $('aboutCheck');
    check.addEventListener('click', async () => {
      const a = app();
      if (!a) return;
      check.disabled = true;
      $('aboutLine').textContent = 'Checking…';
      try { await a.CheckForUpdates(); } catch (e) { /* the prompt below shows the state */ }
      check.disabled = false;
      refreshUpdate();
    });
  }
}

setup();
registerPage('help', showVersion);
