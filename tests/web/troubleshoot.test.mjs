// The Troubleshoot page's texts and markup from a troubleshooter result.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  finishedHTML, inProgress, progressHTML, routeHTML, regionsHTML, startInput, stepsHTML, watchArgs,
} from '../../web/js/troubleshoot_view.js';

const steps = [
  { key: 'local', name: 'Your connection', state: 'ok', detail: 'Router 2 ms' },
  { key: 'dns', name: 'DNS', state: 'run', detail: 'Asking <your> DNS…' },
];

test('a picked chip starts with its name while the field still holds its host', () => {
  const zoom = { name: 'Zoom', host: 'zoom.us' };
  assert.equal(startInput(zoom, ' zoom.us '), 'Zoom');
  assert.equal(startInput(zoom, 'zoom.us/j/1'), 'zoom.us/j/1');
  assert.equal(startInput(null, 'example.com'), 'example.com');
});

test('watching a site or a service', () => {
  assert.deepEqual(watchArgs({ target: 'example.com', watchType: 'http', watchHost: 'https://example.com/' }),
    { name: 'example.com', host: 'https://example.com/', type: 'http' });
  assert.deepEqual(watchArgs({ target: 'nas', watchType: 'http', watchHost: '', url: 'http://nas/' }),
    { name: 'nas', host: 'http://nas/', type: 'http' });
  assert.deepEqual(watchArgs({ target: 'db.example', watchType: 'tcp', watchHost: 'db.example', watchPort: 5432 }),
    { name: 'db.example:5432', host: 'db.example', type: 'tcp', port: 5432 });
});

test('a run in progress shows its steps with marks and escaped details', () => {
  assert.ok(inProgress(true, { verdict: { title: 'x' } }));
  assert.ok(inProgress(false, {}));
  assert.ok(!inProgress(false, { verdict: { title: 'x' } }));
  const html = progressHTML({ target: 'example.com', steps });
  assert.match(html, /Diagnosing example\.com… about 20 seconds/);
  assert.match(html, /data-state="run"/);
  assert.match(html, /Asking &lt;your&gt; DNS…/);
  assert.match(stepsHTML(steps), /aria-label="Passed">✓/);
});

test('each step state has its mark, spoken label and colour', () => {
  const want = [
    ['ok', '✓', 'Passed', 'good'], ['warn', '!', 'Warning', 'warn'], ['bad', '✕', 'Failed', 'bad'],
    ['skip', '–', 'Not needed', 'muted'], ['unavail', '?', "Couldn't run", 'warn'],
    ['wait', '○', 'Waiting', 'muted'], ['run', '…', 'Running', 'accent'],
  ];
  for (const [state, mark, label, tone] of want) {
    const html = stepsHTML([{ key: 'k', state, label: 'Step', detail: '' }]);
    assert.match(html, new RegExp(`class="ts-step ${tone}"`), state);
    assert.ok(html.includes(`aria-label="${label}">${mark}</span>`), state + ': ' + html);
  }
});

test('regions and route show only when there is something to show', () => {
  const r = { target: 'example.com', you: { name: 'You', state: 'ok', text: 'HTTP 200 · 83 ms' }, regions: [] };
  assert.equal(regionsHTML(r), '');
  r.regions = [{ name: 'US West', state: 'bad', text: 'timed out' }, { name: 'Europe', state: 'none', text: 'unavailable' }];
  const g = regionsHTML(r);
  assert.match(g, /ts-cell you"><b>You<\/b><span class="good">HTTP 200 · 83 ms/);
  assert.match(g, /<b>US West<\/b><span class="bad">timed out/);
  assert.match(g, /<b>Europe<\/b><span class="muted">unavailable/);
  const hops = [{ hop: 1, addr: '192.168.1.1', where: 'your router', avgMs: 1.2, lossPct: 0, hot: false },
    { hop: 2, addr: '*', where: '', avgMs: 0, lossPct: 100, hot: true }];
  assert.equal(routeHTML({ target: 'x', showRoute: false, hops }), '');
  const t = routeHTML({ target: 'x', showRoute: true, hops });
  assert.match(t, /Route to x/);
  assert.match(t, /<tr class="hot"><td>2<\/td><td>\*<\/td><td class="num">—<\/td><td class="num">100%/);
  assert.match(t, /1\.2 ms/);
});

test('a finished run: verdict, notice, to-dos, buttons and the checked steps', () => {
  const r = {
    target: 'example.com', app: false, at: '3:04 PM', tookS: 12.6, steps,
    verdict: { level: 'info', title: 'example.com works — but that page doesn\'t exist', body: 'b', todo: ['One.'] },
    notice: { title: 'Regional comparison unavailable', body: 'Try again.' },
  };
  let html = finishedHTML(r, true);
  assert.match(html, /ts-verdict accent" data-level="info"/);
  assert.match(html, /<span class="ts-icon">i<\/span>/);
  assert.match(html, /What to try next/);
  assert.match(html, /<li>One\.<\/li>/);
  assert.match(html, /Regional comparison unavailable/);
  assert.match(html, /data-act="watch"/);
  assert.match(html, /What was checked · 3:04 PM · took 13 s/);
  assert.doesNotMatch(finishedHTML({ ...r, app: true }, true), /data-act="watch"/);
  assert.doesNotMatch(finishedHTML(r, false), /data-act="watch"/);
});
