// Where an event's card leads: the Overview's charts at the event's time, the
// troubleshooter, or the application's card. The agent names the place with each event
// ({to, text, from, until, app}); the pages that show those places listen for these.

import { showPage } from './shell.js';

export function followLink(link) {
  if (!link) return;
  if (link.to === 'chart') document.dispatchEvent(new CustomEvent('velora:chart-at', { detail: link }));
  else if (link.to === 'app') document.dispatchEvent(new CustomEvent('velora:app', { detail: link.app }));
  else if (link.to === 'troubleshoot') showPage('troubleshoot');
}

// A button with the link's words that follows it, or null without a link.
export function linkButton(link) {
  if (!link || !link.to || !link.text) return null;
  const b = document.createElement('button');
  b.className = 'btn ghost ev-link';
  b.type = 'button';
  b.textContent = link.text;
  b.addEventListener('click', (ev) => {
    ev.stopPropagation();
    followLink(link);
  });
  return b;
}
