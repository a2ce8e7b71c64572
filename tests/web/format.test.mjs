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
    bloated: false, bloatDir: 'upload', grade: 'B', region: 'sjc' };
  const text = (r) => f.bandwidthLine(r).map((p) => (p[0] === 'br' ? '\n' : p[1])).join('');
  const measured = '↓ 93.4 Mbps download · ↑ 18.2 Mbps upload\n';
  const server = '\nMeasured against the SJC test server.';
  const cases = [
    [{}, measured + 'Bufferbloat grade B: latency rose 12 ms while downloading and 36 ms while uploading.' + server],
    [{ downAddedMs: -1, upAddedMs: 35.4 }, measured + 'Bufferbloat grade B: latency rose 35 ms while uploading.' + server],
    [{ downAddedMs: -2, upAddedMs: 4, grade: 'A' }, measured + 'Bufferbloat grade A: latency rose 4 ms while uploading.' + server],
    [{ downAddedMs: -2, upAddedMs: -1, grade: undefined }, measured + 'Bufferbloat is not graded at this speed.' + server],
    [{ downAddedMs: -1, upAddedMs: -1, grade: undefined, region: '' },
      measured + 'Bufferbloat could not be graded: latency under load was not measured.\nMeasured against the nearest test server.'],
    [{ bloated: true, upAddedMs: 100.5, loadedMs: 147.6, grade: 'D' },
      measured + 'Bufferbloat grade D: latency rose 12 ms while downloading and 101 ms while uploading. During the upload it went from 12 to 148 ms — see Events for the fix.' + server],
    [{ error: 'download: 503' }, 'Test failed: download: 503'],
  ];
  for (const [over, want] of cases) assert.equal(text({ ...base, ...over }), want);
  // No limit of the test server's, and no call quality, in what the user reads.
  for (const [over] of cases) assert.doesNotMatch(text({ ...base, ...over }), /Gbps|limit|call/i);
  const styles = f.bandwidthLine({ ...base, bloated: true }).map((p) => p[0]);
  assert.deepEqual(styles, ['big', '', 'big', '', 'br', 'warn', 'br', 'dim']);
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

test('tiles carry the agent\'s severity and never print 0 ms for a reading below resolution', () => {
  assert.equal(f.msText(0.04), '<0.1 ms');
  assert.equal(f.msText(0.05), '0.1 ms');
  assert.equal(f.msText(12.34), '12.3 ms');
  const s = {
    gateway: { sent: 300, lossPct: 13, avgMs: 0.03 },
    tones: { gateway: 'bad', dns: 'bad', sys: 'good', call: 'bad' },
    dns: { sent: 4, ok: true, okCount: 4, avgMs: 12, answering: false },
    sys: { cpu: 99, mem: 40 },
    call: { quality: 'fair', word: 'poor', lossPct: 13, jitterMs: 3, avgMs: 20, region: 'SJC' },
  };
  assert.deepEqual(f.gatewayTile(s), { value: '<0.1 ms', sub: '13% loss', sev: 'bad', tone: 'bad' });
  // The first lookup without an answer shows before the two-minute figures turn.
  assert.deepEqual(f.dnsTile(s), { value: 'No answer', sub: 'not answering', sev: 'bad', tone: 'bad' });
  // The agent's finding that DNS does not answer now gives the words that go with its colour,
  // even while the last lookup's figures still read healthy.
  const frozen = { tones: { dns: 'bad' }, dns: { sent: 4, ok: true, avgMs: 12, answering: true },
    now: { current: [{ kind: 'dns_down' }] } };
  assert.deepEqual(f.dnsTile(frozen), { value: 'No answer', sub: 'not answering', sev: 'bad', tone: 'bad' });
  assert.deepEqual(f.machineTile(s), { value: '99%', sub: 'CPU · mem 40%', sev: 'good' });
  // The call's word agrees with the loss beside it.
  assert.equal(f.callTile(s).value, 'Poor');
  assert.equal(f.callTile(s).tone, 'bad');
});

test('the pill\'s dot agrees with the banner', () => {
  assert.equal(f.pillView({ paused: false, banner: { tone: 'bad' } }, true).tone, 'bad');
  assert.equal(f.pillView({ paused: false, banner: { tone: 'good' } }, true).tone, undefined);
  assert.equal(f.pillView({ paused: true, banner: { tone: 'bad' } }, true).tone, undefined);
});

test('a fault of the last seconds leads the tiles\' five-minute figures', () => {
  const now = { judged: true, current: [{ kind: 'router_loss', lossPct: 16.7 }, { kind: 'internet_down', lossPct: 100 }] };
  assert.equal(f.gatewayTile({ gateway: { sent: 300, lossPct: 0, avgMs: 1 }, now }).sub, '17% loss right now');
  assert.equal(f.internetTile({ internet: { avgMs: 20, lossPct: 0 }, now }).sub, 'nothing answers right now');
  // The router's loss reaches the ISP's hop past it, whose five-minute figure is still clean.
  assert.equal(f.ispTile({ ispHop: { sent: 100, lossPct: 0, avgMs: 8, src: 'ping' }, now }).sub, '17% loss right now · starts at your router');
});

test('every tile past a failing segment says so', () => {
  const at = (...current) => ({ judged: true, current });
  const routerLoss = { kind: 'router_loss', segment: 'router', lossPct: 20.4 };
  const s = {
    gateway: { sent: 300, lossPct: 1, avgMs: 1 },
    ispHop: { sent: 100, lossPct: 0, avgMs: 8, src: 'ping' },
    internet: { avgMs: 20, lossPct: 0.5 },
    dns: { sent: 4, ok: true, okCount: 4, avgMs: 12, answering: true },
    wifi: { connected: true, rssi: -50 },
    call: { quality: 'good', word: 'good', lossPct: 0, jitterMs: 1, avgMs: 20, region: 'SJC' },
    tones: { gateway: 'bad', isp: 'bad', internet: 'bad' },
  };
  const cases = [
    ['the router loses', [routerLoss], '20% loss right now', '20% loss right now · starts at your router', '20% loss right now · starts at your router'],
    ['the ISP loses more past the router', [routerLoss, { kind: 'isp_loss', segment: 'isp', lossPct: 40 }],
      '20% loss right now', '40% loss right now', '20% loss right now · starts at your router'],
    ['the internet is down past a lossy router', [routerLoss, { kind: 'internet_down', segment: 'internet', lossPct: 100 }],
      '20% loss right now', '20% loss right now · starts at your router', 'nothing answers right now'],
    ['the Wi-Fi dropped', [{ kind: 'wifi_down', segment: 'link', lossPct: 100 }],
      'nothing gets through right now', 'nothing gets through right now', 'nothing gets through right now'],
  ];
  for (const [name, current, gw, isp, inet] of cases) {
    const got = { ...s, now: at(...current) };
    assert.deepEqual([f.gatewayTile(got).sub, f.ispTile(got).sub, f.internetTile(got).sub], [gw, isp, inet], name);
    assert.equal(f.internetTile(got).sev, 'bad', name);
  }
  // A round trip from before a segment went down is no reading of now.
  const values = (...current) => {
    const got = { ...s, now: at(...current) };
    return [f.gatewayTile(got).value, f.ispTile(got).value, f.internetTile(got).value];
  };
  assert.deepEqual(values({ kind: 'link_down', segment: 'link', lossPct: 100 }), ['—', '—', '—']);
  assert.deepEqual(values(routerLoss, { kind: 'internet_down', segment: 'internet', lossPct: 100 }), ['1.0 ms', '8.0 ms', '—']);
  assert.deepEqual(values(routerLoss), ['1.0 ms', '8.0 ms', '20.0 ms']);
  const dropped = { ...s, now: at({ kind: 'wifi_down', segment: 'link', lossPct: 100 }) };
  assert.deepEqual(f.wifiTile(dropped), { value: 'disconnected', sub: 'Wi-Fi dropped right now' });
  assert.equal(f.dnsTile(dropped).sub, 'nothing gets through right now');
  assert.equal(f.callTile(dropped).sub, 'nothing gets through right now');
  assert.equal(f.dnsTile({ ...s, now: at(routerLoss) }).sub, 'lookups healthy', 'lookups retry through loss');
});

test('the Wi-Fi chart shows with a Wi-Fi link or its readings in range, never on a wired computer', () => {
  const wired = { wifi: { connected: false, rssi: 0 } };
  const linked = { wifi: { connected: true, rssi: -60 } };
  const cases = [
    ['wired, no readings', wired, [], false],
    ['wired, a failed list', wired, null, false],
    ['wired, only gaps', wired, [{ t: 1, v: null }], false],
    ['no status yet', null, [], false],
    ['linked, no readings yet', linked, [], true],
    ['linked, readings', linked, [{ t: 1, v: -60 }], true],
    ['the link dropped, its readings in range', wired, [{ t: 1, v: -70 }, { t: 2, v: null }], true],
  ];
  for (const [what, s, points, want] of cases) assert.equal(f.wifiChartShown(s, points), want, what);
});
