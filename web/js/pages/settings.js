// The Settings page: start at log-in, pause, and where the data stays.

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
});
