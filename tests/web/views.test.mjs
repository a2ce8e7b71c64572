import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appRecord, chartFocus, checkLine, destSignature, eventLine, figureOf, historyCaption, hopRows, isHTTP, needsLook, pathConclusion,
  pathHops, phaseBar, pillOf, presetChips, RATE_LIMIT_TIP, SILENT_HOP_TIP, sparkPath, whyLine,
} from '../../web/js/views.js';

test('status words and figures of a card', () => {
  assert.deepEqual(['healthy', 'unreliable', 'slow', 'down', 'waiting', 'odd'].map((s) => pillOf(s)[0]),
    ['Healthy', 'Unreliable', 'Slow', 'Down', 'Measuring…', 'odd']);
  assert.deepEqual(['healthy', 'unreliable', 'slow', 'down', 'waiting'].map((status) => needsLook({ status })),
    [false, true, true, true, false]);
  // Why the last check failed, as the agent said it.
  assert.equal(whyLine({ why: 'the connection was refused', failedAt: '3:04 PM' }), 'Last failure at 3:04 PM: the connection was refused');
  assert.equal(whyLine({ why: 'timed out' }), 'Last failure: timed out');
  assert.equal(whyLine({ status: 'healthy' }), '');
  assert.deepEqual(figureOf({ status: 'waiting', ms: 0, okPct: 100 }), { value: '—', sub: '' });
  assert.deepEqual(figureOf({ status: 'slow', ms: 320, label: 'server response', baseMs: 150, okPct: 90, conn: { ttfbMs: 400 } }),
    { value: '320 ms', sub: 'server response · full connection 400 ms · usually ~150 ms · 90% reachable' });
  assert.deepEqual(figureOf({ status: 'healthy', ms: 12.5, label: 'round trip', okPct: 100 }), { value: '12.5 ms', sub: 'round trip' });
});

test('phase bar, slowest phase and an all-zero connection', () => {
  const bar = phaseBar({ dnsMs: 5, tcpMs: 20, tlsMs: 20, latMs: 10 });
  assert.deepEqual(bar.slowest, { label: 'TCP connect', value: 20, color: '#38bdf8' });
  assert.equal(bar.segments.length, 4);
  assert.equal(bar.segments[1].tip, 'TCP connect: 20 ms');
  assert.equal(phaseBar({ dnsMs: 0, tcpMs: 0, tlsMs: 0, latMs: 0 }).segments.length, 0);
  assert.equal(phaseBar({ dnsMs: 0, tcpMs: 100, tlsMs: 0, latMs: 0 }).segments[0].pct, 0.5);
});

test('sparkline points', () => {
  assert.equal(sparkPath([{ t: 1, v: 3 }]), '');
  assert.equal(sparkPath(null), '');
  assert.equal(sparkPath([{ t: 1, v: 10 }, { t: 2, v: null }, { t: 3, v: 20 }]), 'M0.0 26.0 L120.0 2.0');
  assert.equal(sparkPath([{ t: 1, v: 5 }, { t: 2, v: 5 }, { t: 3, v: 5 }]), 'M0.0 26.0 L60.0 26.0 L120.0 26.0');
});

test('check line, caption, presets and the add record', () => {
  assert.equal(checkLine({ check: 'HTTPS · a', status: 'down', since: '3:04 PM' }), 'HTTPS · a · down since 3:04 PM');
  assert.equal(checkLine({ check: 'Ping · b', status: 'slow', since: '3:04 PM' }), 'Ping · b · degraded since 3:04 PM');
  assert.equal(checkLine({ check: 'Ping · b', status: 'healthy', since: '' }), 'Ping · b');
  assert.equal(historyCaption({ check: 'HTTPS · a', label: 'server response' }), 'Server response (ms) — checked every 10 s');
  assert.equal(historyCaption({ check: 'TCP 1 · a', label: '' }), 'Response time (ms)');
  assert.deepEqual(['HTTPS · a/b', 'HTTP · a', 'TCP 443 · a', 'Ping · HTTPS'].map((check) => isHTTP({ check })), [true, true, false, false]);
  assert.deepEqual(presetChips([{ key: 'zoom', name: 'Zoom' }, { key: 'slack', name: 'Slack' }], [{ name: 'Zoom' }]),
    [{ key: 'zoom', name: 'Zoom', disabled: true }, { key: 'slack', name: 'Slack', disabled: false }]);
  assert.equal(appRecord(' h ', 'tcp', '').port, 443);
  assert.equal(appRecord('h', 'tcp', '8080x').port, 8080);
  assert.deepEqual(appRecord(' h ', 'http', '1'), { host: 'h', type: 'http', name: '', id: '', preset: '' });
});

test('hop rows: loss at one router against loss to the end', () => {
  const hops = (endLoss, endSent) => [
    { hop: 1, addrs: ['10.0.0.1'], sent: 10, lossPct: 0, avgMs: 1.25 },
    { hop: 2, addrs: ['100.64.0.1'], sent: 10, lossPct: 40, avgMs: 9 },
    { hop: 3, addrs: [], sent: 10, lossPct: 100, avgMs: 0 },
    { hop: 4, addrs: ['8.8.8.8'], sent: endSent, lossPct: endLoss, avgMs: 20 },
  ];
  const clean = hopRows(hops(0, 10));
  assert.deepEqual(clean[1], { hop: '2', addr: '100.64.0.1', loss: '40%', lossTone: 'muted', lossTip: RATE_LIMIT_TIP, avg: '9.0 ms', sent: '10' });
  // A router that never answers, with answers past it, shows no loss of ours.
  assert.deepEqual(clean[2], { hop: '3', addr: 'no reply', loss: '—', lossTone: 'muted', lossTip: SILENT_HOP_TIP, avg: '—', sent: '10' });
  assert.equal(clean[0].avg, '1.3 ms');
  assert.equal(hopRows(hops(3, 10))[1].lossTone, 'bad');
  // A last hop with only two probes is not the end of the path: hop 2 (40 %) is.
  assert.equal(hopRows(hops(0, 2))[1].lossTone, 'bad');
  assert.equal(hopRows([{ hop: 1, sent: 1, lossPct: 0, avgMs: 0 }])[0].addr, '—');
});

test('path: each hop once, and one sentence on where loss starts', () => {
  const row = (hop, addrs, lossPct, sent = 60) => ({ hop, addrs, sent, lossPct, avgMs: hop * 5 });
  // Rounds whose reply at hop 3 was lost went on to hop 4 (the destination again), and
  // rounds that heard nothing from it recorded "no reply" out to hop 6.
  const echoed = [
    row(1, ['192.168.1.1'], 0), row(2, [], 100), row(3, ['203.0.113.7'], 25),
    row(4, ['203.0.113.7'], 40, 15), row(5, [], 100, 5), row(6, [], 100, 5),
  ];
  assert.deepEqual(pathHops(echoed).map((h) => h.hop), [1, 2, 3]);
  assert.deepEqual(hopRows(echoed).map((r) => [r.hop, r.addr]),
    [['1', '192.168.1.1'], ['2', 'no reply'], ['3', '203.0.113.7']]);
  // A destination that never answers: the path ends at the last router that does.
  assert.deepEqual(pathHops([row(1, ['10.0.0.1'], 0), row(2, ['10.0.0.2'], 0), row(3, [], 100), row(4, [], 100)])
    .map((h) => h.hop), [1, 2]);
  assert.deepEqual(pathHops([row(1, [], 100)]).map((h) => h.hop), [1]);

  const cases = [
    ['loss at the destination only', echoed,
      'Loss starts at the end of the path, hop 3 (203.0.113.7): 25% of packets to it are lost.', 'bad'],
    ['loss from the router on',
      [row(1, ['192.168.1.1'], 20), row(2, ['100.64.0.1'], 18), row(3, ['8.8.8.8'], 21)],
      'Loss starts at hop 1 (192.168.1.1) and continues to the end: 21% of packets to 8.8.8.8 are lost.', 'bad'],
    ['loss from the ISP on, after a limiting router',
      [row(1, ['192.168.1.1'], 0), row(2, ['100.64.0.1'], 40), row(3, ['100.64.1.1'], 0),
        row(4, ['198.51.100.9'], 10), row(5, ['8.8.8.8'], 9), row(6, ['8.8.8.8'], 50, 4)],
      'Loss starts at hop 4 (198.51.100.9) and continues to the end: 9% of packets to 8.8.8.8 are lost.', 'bad'],
    ['a clean path', [row(1, ['192.168.1.1'], 0), row(2, ['8.8.8.8'], 0)],
      'The path is clean: no loss to 8.8.8.8.', 'good'],
    ['a clean path past a router limiting its replies',
      [row(1, ['192.168.1.1'], 0), row(2, ['100.64.0.1'], 50), row(3, ['8.8.8.8'], 1.7)],
      'The path is clean: only 1.7% loss to 8.8.8.8 — the loss shown at hop 2 is that router limiting its own replies.', 'good'],
    ['nothing answered', [row(1, [], 100)], '', ''],
    ['no rows', [], '', ''],
  ];
  for (const [name, hops, text, tone] of cases) {
    assert.deepEqual(pathConclusion(hops), { text, tone }, name);
  }
});

test('destination signature and event lines', () => {
  assert.equal(destSignature([{ kind: 'dns_google', label: 'Internet (8.8.8.8)' }, { kind: 'path_1', label: 'h · UDP' }], 'path_1'),
    'dns_google|Internet (8.8.8.8),path_1|h · UDP@path_1');
  assert.equal(eventLine({ ts: 'Jan 2 15:04', active: true }), 'Jan 2 15:04 · ACTIVE');
  assert.equal(eventLine({ ts: 'Jan 2 15:04', active: false, cleared: 'Jan 2 15:09' }), 'Jan 2 15:04 · cleared Jan 2 15:09');
});

test('an event\'s link shows the charts at its time', () => {
  const now = Date.UTC(2027, 2, 3, 12, 0);
  const min = 60000;
  // Ended 20 minutes ago after 8 minutes: the hour's range, 2 minutes either side.
  assert.deepEqual(chartFocus({ to: 'chart', from: now - 28 * min, until: now - 20 * min }, now),
    { range: 60, min: (now - 30 * min) / 1000, max: (now - 18 * min) / 1000 });
  // Still going for 4 minutes: the live range, up to now.
  assert.deepEqual(chartFocus({ to: 'chart', from: now - 4 * min, until: null }, now),
    { range: 15, min: (now - 6 * min) / 1000, max: now / 1000 });
  // Two days back: the week's range; the margin is a quarter of its 4 hours.
  const f = chartFocus({ to: 'chart', from: now - 48 * 60 * min, until: now - 44 * 60 * min }, now);
  assert.equal(f.range, 10080);
  assert.equal(f.min, (now - 49 * 60 * min) / 1000);
  // Older than the longest range: as far back as it reaches.
  assert.equal(chartFocus({ to: 'chart', from: now - 30 * 24 * 60 * min, until: now - 29 * 24 * 60 * min }, now).min,
    (now - 10080 * min) / 1000);
  assert.equal(chartFocus({ to: 'chart' }, now), null);
});
