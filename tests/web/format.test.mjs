// The page's texts from the agent's answers, on tables of status maps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as f from '../../web/js/format.js';

test('esc replaces the four markup characters', () => {
  assert.equal(f.esc('<b a="1">&</b>'), '&lt;b a=&quot;1&quot;&gt;&amp;&lt;/b&gt;');
  assert.equal(f.esc(5), '5');
});

test('rounding halves away from zero, as the agent does', () => {
  const cases = [[0.05, 0.1], [-0.05, -0.1], [2.25, 2.3], [-2.25, -2.3], [1.04, 1]];
  for (const [x, want] of cases) assert.equal(f.round1(x), want, String(x));
  assert.equal(f.round0(-2.5), -3);
  assert.equal(f.fix1(22), '22.0');
  assert.equal(f.num('3'), 0);
  assert.equal(f.num(NaN), 0);
});

test('router tile', () => {
  const cases = [
    [{ sent: 30, lossPct: 100, avgMs: 0 }, '—', "doesn't answer probes (VPN or strict router)"],
    [{ sent: 29, lossPct: 100, avgMs: 0 }, '—', '100% loss'],
    [{ sent: 300, lossPct: 0, avgMs: 3.25 }, '3.3 ms', 'no loss (5 min)'],
    [{ sent: 300, lossPct: 1.5, avgMs: 3 }, '3.0 ms', '1.5% loss'],
    [undefined, '—', 'no loss (5 min)'],
  ];
  for (const [gateway, value, sub] of cases) assert.deepEqual(f.gatewayTile({ gateway }), { value, sub });
});

test('ISP tile', () => {
  const tip = 'This hop did not answer 20% of probes, but everything beyond it is clean — routers answer their own probes on a slow control CPU, so your traffic is unaffected.';
  const cases = [
    [{ sent: 100, lossPct: 20, avgMs: 8.46, src: 'ping', benign: true }, false,
      { head: 'ISP first hop', value: '8.5 ms', sub: 'carrying traffic cleanly (5 min)', tip }],
    [{ sent: 100, lossPct: 20, avgMs: 8, src: 'trace', benign: false }, true,
      { head: 'VPN first hop', value: '8.0 ms', sub: '20% loss · via trace probes', tip: '' }],
    [{ sent: 5, lossPct: 0, avgMs: 8, src: 'trace', benign: true }, false,
      { head: 'ISP first hop', value: '8.0 ms', sub: 'no loss · via trace probes', tip: '' }],
    [{ sent: 0, src: 'none' }, false, { head: 'ISP first hop', value: '—', sub: "not visible — routers on this path don't answer" }],
    [{ sent: 0, src: 'trace' }, false, { head: 'ISP first hop', value: '—', sub: 'discovering…' }],
  ];
  for (const [ispHop, viaVPN, want] of cases) assert.deepEqual(f.ispTile({ ispHop, viaVPN }), want);
});

test('internet tile', () => {
  const cases = [
    [{ internet: { avgMs: 22, lossPct: 0 }, jitterMs: 4 }, '22.0 ms', 'no loss · jitter 4 ms'],
    [{ internet: { avgMs: 22, lossPct: 3, pingOnly: true }, jitterMs: 0, ipFamily: 6 }, '22.0 ms',
      'pings rate-limited · traffic fine · over IPv6'],
    [{ internet: { avgMs: 0, lossPct: 2.5 }, ipFamily: 4 }, '—', '2.5% loss'],
  ];
  for (const [s, value, sub] of cases) assert.deepEqual(f.internetTile(s), { value, sub });
});

test('DNS, machine and Wi-Fi tiles', () => {
  assert.deepEqual(f.dnsTile({ dns: { sent: 4, ok: true, avgMs: 14.6 } }), { value: '15 ms', sub: 'lookups healthy' });
  assert.deepEqual(f.dnsTile({ dns: { sent: 4, ok: false, avgMs: 0 } }), { value: 'FAILING', sub: 'lookups failing' });
  assert.deepEqual(f.dnsTile({ dns: { sent: 0, ok: true } }), { value: '—', sub: 'measuring…' });
  assert.deepEqual(f.machineTile({ sys: { cpu: 12.5, mem: 48.3 } }), { value: '12.5%', sub: 'CPU · mem 48.3%' });
  // The word is the agent's.
  const wifi = [
    [{ connected: true, rssi: -76 }, 'weak signal', { value: '-76 dBm', sub: 'weak signal' }],
    [{ connected: true, rssi: 0 }, '', { value: 'Wi-Fi', sub: 'signal not reported' }],
    [{ connected: false, rssi: -60 }, '', { value: 'wired', sub: 'no Wi-Fi in use' }],
  ];
  for (const [w, word, want] of wifi) assert.deepEqual(f.wifiTile({ wifi: w, wifiSignal: word }), want);
});

test('call quality tile', () => {
  const cases = [
    [{ quality: 'fair', lossPct: 5, jitterMs: 2.4, avgMs: 35.6, region: 'SJC', sent: 900 },
      { value: 'Fair', tone: 'warn', sub: '5% packet loss · jitter 2 ms · 36 ms round trip to the SJC test server' }],
    [{ quality: 'good', lossPct: 0, jitterMs: 1, avgMs: 20, region: '', sent: 900 },
      { value: 'Good', tone: 'good', sub: 'no packet loss · jitter 1 ms · 20 ms round trip to the nearest test server' }],
    [{ quality: 'odd', lossPct: 0, jitterMs: 0, avgMs: 0, region: 'X' },
      { value: 'odd', tone: '', sub: 'no packet loss · jitter 0 ms · 0 ms round trip to the X test server' }],
    [{ quality: '', unreachable: true, sent: 0 },
      { value: '—', sub: 'test server not reachable over UDP right now — not counted against your network' }],
    [{ quality: '', sent: 10 }, { value: '—', sub: 'measuring…' }],
    [{ quality: '', sent: 0 }, { value: '—', sub: 'waiting for the nearest test server' }],
  ];
  for (const [call, want] of cases) assert.deepEqual(f.callTile({ call }), want);
});

test('the banner is drawn as the agent chose it', () => {
  assert.deepEqual(f.bannerView({ banner: { tone: 'warn', head: '<b>x</b>', sub: 'y' } }), { tone: 'warn', head: '<b>x</b>', sub: 'y' });
  assert.deepEqual(f.bannerView({}), { tone: 'neutral', head: '', sub: '' });
});

test('status pill', () => {
  assert.deepEqual(f.pillView({ paused: false }, true), { state: '', a: 'Monitoring', b: 'collecting every second' });
  assert.deepEqual(f.pillView({ paused: true, pausedUntil: '2:30 PM' }, true), { state: 'paused', a: 'Paused', b: 'until 2:30 PM' });
  assert.deepEqual(f.pillView({ paused: true }, true), { state: 'paused', a: 'Paused', b: 'no measurements running' });
  // A silent agent outranks whatever it said last.
  assert.deepEqual(f.pillView({ paused: true }, false), { state: 'offline', a: 'Not answering', b: 'the agent stopped answering · retrying' });
  assert.equal(f.pillView(null, true).a, 'Monitoring');
});

test('speed-test line', () => {
  const base = { downMbps: 93.4, upMbps: 18.2, downAddedMs: 12.4, upAddedMs: 35.6, idleMs: 12, loadedMs: 47.6,
    bloated: false, bloatDir: 'upload', region: 'sjc' };
  const text = (r) => f.bandwidthLine(r).map((p) => p[1]).join('');
  const cases = [
    [{}, '↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +12 ms down · +36 ms up · via SJC server'],
    [{ downAddedMs: -1, upAddedMs: 35.4 }, '↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +35 ms up · via SJC server'],
    [{ downAddedMs: -2, upAddedMs: 4 }, "↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +4 ms up · not judged above 2 Gbps (the test server's own limit) · via SJC server"],
    [{ downAddedMs: -1, upAddedMs: -1, region: '' }, '↓ 93.4 Mbps ↑ 18.2 Mbps · via ? server'],
    [{ bloated: true, upAddedMs: 100.5, loadedMs: 147.6 }, '↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +12 ms down · +101 ms up · bufferbloat during the upload: 12 → 148 ms — see Events for the fix · via SJC server'],
    [{ error: 'download: 503' }, 'Test failed: download: 503'],
  ];
  for (const [over, want] of cases) assert.equal(text({ ...base, ...over }), want);
  const styles = f.bandwidthLine({ ...base, bloated: true }).map((p) => p[0]);
  assert.deepEqual(styles, ['big', '', 'big', '', 'warn', 'dim']);
});

test('saved report message', () => {
  assert.equal(f.savedMessage('/home/me/velora-report.pdf'), 'Saved: velora-report.pdf');
  assert.equal(f.savedMessage('C:\\Users\\me\\r.pdf'), 'Saved: C:\\Users\\me\\r.pdf');
});

test('what the export box does with the agent\'s answer', () => {
  const none = { message: '', keep: false, download: null };
  const cases = [
    [null, none],
    ['', none],
    [{ saved: '/home/me/velora-report-2026-03-05-0907.pdf', pdf: true },
      { message: 'Saved: velora-report-2026-03-05-0907.pdf', keep: false, download: null }],
    [{ saved: '/home/me/r.html', pdf: false, fallback: 'printing to PDF failed' },
      { message: 'Saved: r.html — printing to PDF failed, so it is HTML', keep: true, download: null }],
    [{ download: '/download/ab12', name: 'velora-report-x.pdf', pdf: true },
      { message: 'Saved: velora-report-x.pdf', keep: false, download: { url: '/download/ab12', name: 'velora-report-x.pdf' } }],
    [{ download: '/download/cd34', name: 'velora-report-x.html', pdf: false, fallback: 'no browser to print a PDF with was found' },
      { message: 'Saved: velora-report-x.html — no browser to print a PDF with was found, so it is HTML', keep: true,
        download: { url: '/download/cd34', name: 'velora-report-x.html' } }],
  ];
  for (const [r, want] of cases) assert.deepEqual(f.exportView(r), want, JSON.stringify(r));
});

test('Wi-Fi legend words come from the agent\'s bands', () => {
  const bands = [
    { word: 'excellent', fromDbm: -60, toDbm: -20 }, { word: 'good', fromDbm: -70, toDbm: -60 },
    { word: 'fair', fromDbm: -75, toDbm: -70 }, { word: 'poor', fromDbm: -80, toDbm: -75 },
    { word: 'worse', fromDbm: -95, toDbm: -80 },
  ];
  const cases = [[-60, 'excellent (-60 dBm)'], [-80, 'poor (-80 dBm)'], [-81, 'worse (-81 dBm)'],
    [-99, 'worse (-99 dBm)'], [-64.6, 'good (-65 dBm)'], [null, '--']];
  for (const [v, want] of cases) assert.equal(f.wifiLegend(bands, v), want, String(v));
  assert.equal(f.wifiLegend([], -60), '(-60 dBm)');
});
