// The Settings page: start at log-in, pause, the metrics endpoint, and where the data stays.

import { available } from '../api.js';
import { $, app, onStatus, refreshStatus, registerPage } from '../shell.js';
import { pauseView } from '../views.js';

// The box as the agent has it; a failure leaves it as it stands.
async function readAutostart() {
  const a = app();
  if (!a) return;
  try {
    $('autostart').checked = !!(await a.GetAutostart());
  } catch (e) {
    // shown as last known
  }
}

async function changeAutostart() {
  const box = $('autostart');
  const a = app();
  if (!a) return;
  const on = box.checked;
  try {
    await a.SetAutostart(on);
  } catch (e) {
    window.alert('Could not update: ' + e.message);
    box.checked = !on;
    // The switch may have been changed outside the page (an entry removed by hand): the
    // agent's own reading settles it.
    await readAutostart();
  }
}

// The metrics switch and the line under it, as the agent has them.
async function readMetrics() {
  const a = app();
  if (!a) return;
  try {
    drawMetrics(await a.Metrics());
  } catch (e) {
    // shown as last known
  }
}

function drawMetrics(m) {
  $('metricsOn').checked = !!m.on;
  let line = '';
  if (m.on) {
    line = 'Serving ' + m.url + (m.tokenRequired ? ' · a bearer token from settings.json is required' : '');
  } else if (m.error) {
    line = 'Not served: ' + m.error;
  }
  $('metricsLine').textContent = line;
}

async function changeMetrics() {
  const box = $('metricsOn');
  const a = app();
  if (!a) return;
  const on = box.checked;
  try {
    await a.SetMetrics(on);
  } catch (e) {
    window.alert('Could not update: ' + e.message);
  }
  await readMetrics();
}

function drawPause(s) {
  const v = pauseView(s);
  $('pauseLine').textContent = v.line;
  $('pauseResume').disabled = !v.resume;
  for (const b of $('pauseButtons').querySelectorAll('button[data-pause]')) {
    b.classList.toggle('active', v.active !== null && Number(b.dataset.pause) === v.active);
  }
}

function setup() {
  const row = $('autostart').closest('.set-row');
  row.hidden = !available('GetAutostart') || !available('SetAutostart');
  $('autostart').addEventListener('change', changeAutostart);
  $('metricsRow').hidden = !available('Metrics') || !available('SetMetrics');
  $('metricsOn').addEventListener('change', changeMetrics);
  for (const b of $('pauseButtons').querySelectorAll('button[data-pause]')) {
    b.addEventListener('click', async () => {
      const a = app();
      if (!a) return;
      try {
        await a.Pause(Number(b.dataset.pause));
      } catch (e) {
        return; // the controls stay as the last status drew them
      }
      refreshStatus();
    });
  }
  onStatus(drawPause);
}

setup();
registerPage('settings', async () => {
  if (available('GetAutostart')) await readAutostart();
  if (available('Metrics')) await readMetrics();
});
