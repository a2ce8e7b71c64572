import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appRecord, checkLine, destSignature, eventLine, figureOf, historyCaption, hopRows, phaseBar, pillOf,
  presetChips, RATE_LIMIT_TIP, sparkPath,
} from '../../web/js/views.js';

test('status words and figures of a card', () => {
  assert.deepEqual(['healthy', 'slow', 'down', 'waiting', 'odd'].map((s) => pillOf(s)[0]),
    ['Healthy', 'Slow', 'Down', 'Measuring…', 'odd']);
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
  assert.equal(clean[2].addr, 'no reply');
  assert.equal(clean[2].avg, '—');
  assert.equal(clean[0].avg, '1.3 ms');
  assert.equal(hopRows(hops(3, 10))[1].lossTone, 'bad');
  // A last hop with only two probes is not the end of the path: hop 2 (40 %) is.
  assert.equal(hopRows(hops(0, 2))[1].lossTone, 'bad');
  assert.equal(hopRows([{ hop: 1, sent: 1, lossPct: 0, avgMs: 0 }])[0].addr, '—');
});

test('destination signature and event lines', () => {
  assert.equal(destSignature([{ kind: 'dns_google', label: 'Internet (8.8.8.8)' }, { kind: 'path_1', label: 'h · UDP' }], 'path_1'),
    'dns_google|Internet (8.8.8.8),path_1|h · UDP@path_1');
  assert.equal(eventLine({ ts: 'Jan 2 15:04', active: true }), 'Jan 2 15:04 · ACTIVE');
  assert.equal(eventLine({ ts: 'Jan 2 15:04', active: false, cleared: 'Jan 2 15:09' }), 'Jan 2 15:04 · cleared Jan 2 15:09');
});
