// The Events page: the diagnosis history, newest first, active events marked.

import { linkButton } from '../links.js';
import { eventLine } from '../views.js';
import { $, app, hidden, isCurrent, registerPage } from '../shell.js';

const TONES = { info: 'accent', warn: 'warn', bad: 'bad' };

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function drawEvents() {
  const a = app();
  if (!a || hidden() || !isCurrent('events')) return;
  let events;
  try { events = (await a.Events(50)) || []; } catch (e) { return; }
  const list = $('eventList');
  list.textContent = '';
  if (!events.length) list.append(el('div', 'card muted', 'No events yet — that\'s a good sign.'));
  for (const e of events) {
    const card = el('div', 'card ev' + (e.active ? ' active' : ''));
    const head = el('div', 'ev-head');
    head.append(el('span', 'dot ' + (TONES[e.severity] || 'accent')), el('span', 'ev-title', e.title));
    card.append(head, el('div', 'ev-detail', e.detail));
    // What to do about it, and where to look at it.
    if (e.todo || e.link) {
      const act = el('div', 'ev-act');
      if (e.todo) act.append(el('span', 'ev-todo', e.todo));
      const b = linkButton(e.link);
      if (b) act.append(b);
      card.append(act);
    }
    card.append(el('div', 'ev-when muted', eventLine(e)));
    list.append(card);
  }
}

registerPage('events', drawEvents);
