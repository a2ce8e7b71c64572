// The Overview page in Debian's Chromium against the real agent, on a data folder seeded
// with a known hour. run.sh starts this inside a network namespace with only loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const env = process.env;
const require = createRequire(join(env.VELORA_ROOT, 'package.json'));
const { chromium } = require('playwright-core');

const CHART_IDS = ['chLatency', 'chLoss', 'chCall', 'chWifi', 'chCpu', 'chMem', 'chNet'];

let dataDir, configDir, profileDir, agent, agentExit, agentOut = '';
let context, page, ui;
const requests = [];
const pageErrors = [];
const policyViolations = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

async function api(method, args = []) {
  const r = await fetch(`http://127.0.0.1:${ui.port}/api/${method}`, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + ui.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body.result;
}

const text = (sel) => page.locator(sel).textContent();
const tile = async (id) => [await text(`#${id} .tile-v`), await text(`#${id} .tile-s`)];

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'velora-browser-data-'));
  profileDir = mkdtempSync(join(tmpdir(), 'velora-browser-profile-'));
  configDir = mkdtempSync(join(tmpdir(), 'velora-browser-config-'));
  execFileSync(env.VELORA_SEED_BIN, [dataDir]);

  agent = spawn(env.VELORA_MONITOR_BIN, [], { env: { ...env, VL_DATA_DIR: dataDir, XDG_CONFIG_HOME: configDir }, stdio: ['ignore', 'pipe', 'pipe'] });
  agent.stdout.on('data', (d) => { agentOut += d; });
  agent.stderr.resume();
  agentExit = new Promise((res) => agent.on('exit', (code, sig) => res({ code, sig })));
  const uiPath = join(dataDir, 'ui.json');
  ui = await until('ui.json', () => existsSync(uiPath) && JSON.parse(readFileSync(uiPath, 'utf8')));
  // The agent's own probes fail in here; paused, it writes nothing over the seeded hour.
  await api('Pause', [120]);

  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: env.CHROMIUM_BIN,
    headless: true,
    viewport: { width: 1000, height: 700 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.on('request', (r) => requests.push(r.url()));
  page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) policyViolations.push(m.text()); });
  await page.goto(ui.url);
});

after(async () => {
  if (context) await context.close();
  if (agent && agent.exitCode === null) {
    agent.kill('SIGTERM');
    const { code } = await agentExit;
    assert.equal(code, 0);
    assert.equal(existsSync(join(dataDir, 'ui.json')), false, 'ui.json outlived the agent');
  }
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(profileDir, { recursive: true, force: true });
  rmSync(configDir, { recursive: true, force: true });
});

test('the agent hands out its address privately and the page loads from it', async () => {
  assert.match(ui.url, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/);
  assert.equal(ui.url, `http://127.0.0.1:${ui.port}/#token=${ui.token}`);
  assert.equal(statSync(join(dataDir, 'ui.json')).mode & 0o777, 0o600);
  assert.ok(agentOut.includes('dashboard: ' + ui.url + '\n'));
  assert.ok(!readFileSync(join(dataDir, 'agent.log'), 'utf8').includes(ui.token), 'the token reached the log');

  assert.equal(await page.title(), 'Velora Monitor');
  await until('the version', async () => (await text('#ver')) === 'v0.4.7');
  // Warm-up comes first, whatever is stored.
  await until('the warm-up banner', async () => (await text('#bannerHead')) === 'Establishing a baseline…');
  assert.equal(await text('#bannerSub'),
    'First readings are arriving. Diagnosis starts once there is enough data to be sure — about a minute.');
  assert.equal(await text('#pillA'), 'Paused');
  assert.match(await text('#pillB'), /^until \d{1,2}:\d{2} (AM|PM)$/);
});

test('tiles show the seeded figures, and an event with markup shows as text', async () => {
  await until('the end of warm-up', async () => (await text('#bannerHead')) !== 'Establishing a baseline…', 150000);
  assert.deepEqual(await tile('tileGw'), ['3.3 ms', 'no loss (5 min)']);
  assert.equal(await text('#tileIsp .tile-h'), 'ISP first hop');
  assert.deepEqual(await tile('tileIsp'), ['8.5 ms', 'no loss (5 min)']);
  assert.deepEqual(await tile('tileInet'), ['22.0 ms', 'no loss · jitter 4 ms']);
  assert.deepEqual(await tile('tileDns'), ['15 ms', 'lookups healthy']);
  assert.deepEqual(await tile('tileWifi'), ['-60 dBm', 'excellent signal']);
  assert.deepEqual(await tile('tileSys'), ['12.5%', 'CPU · mem 48.3%']);
  assert.deepEqual(await tile('tileCall'),
    ['Fair', '5% packet loss · jitter 2 ms · 36 ms round trip to the SJC test server']);
  assert.equal(await page.locator('#tileCall .tile-v').getAttribute('class'), 'tile-v warn');

  // The application's "bad" event stays on the Apps page; the router's "warn" one shows.
  assert.equal(await page.locator('#banner').getAttribute('class'), 'banner warn');
  assert.equal(await text('#bannerHead'),
    'Your router <b>is dropping</b> packets <img src=x onerror="window.__pwned=1">');
  assert.match(await text('#bannerSub'),
    /^Loss at <script>window\.__pwned=2<\/script> the router & beyond · since [A-Z][a-z]{2} \d{1,2} \d{2}:\d{2}$/);
  assert.equal(await page.locator('#banner b, #banner img, #banner script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the banner shows the grade and its reason once the event clears', async () => {
  execFileSync(env.VELORA_SEED_BIN, [dataDir, 'clear', 'router_loss']);
  await until('the grade banner', async () => (await text('#bannerHead')) === 'Your connection is mostly healthy.', 15000);
  assert.equal(await text('#bannerSub'),
    'Network quality: fair · call quality — 5.0% of real-time (UDP) packets lost, jitter 2 ms');
  assert.equal(await page.locator('#banner').getAttribute('class'), 'banner good');
});

// The page's chart registry is its charts module's; a page's import of it gets that module.
const CHARTS_MODULE = '/js/charts.js';

async function chartsDrawn() {
  return page.evaluate(async ([mod, ids]) => {
    const { charts } = await import(mod);
    return ids.every((id) => charts[id] && charts[id].u.data[0].length > 0 &&
      document.querySelector('#' + id + ' canvas') !== null);
  }, [CHARTS_MODULE, CHART_IDS]);
}

const cpuTimes = () => page.evaluate(async (mod) => (await import(mod)).charts.chCpu.u.data[0], CHARTS_MODULE);

test('all seven charts draw for "Live" and "7d"', async () => {
  await until('the Live charts', chartsDrawn);
  const live = await cpuTimes();
  assert.ok(live.every((t, i) => i === 0 || t - live[i - 1] === 30), 'Live uses 30 s buckets');
  mkdirSync(env.VELORA_ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'overview.png') });
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'overview-full.png'), fullPage: true });

  await page.getByRole('button', { name: '7d', exact: true }).click();
  await until('the 7d charts', async () => (await chartsDrawn()) && (await cpuTimes().then((t) =>
    t.length > 1 && t.every((x, i) => i === 0 || (x - t[i - 1]) % 300 === 0))));
  assert.ok(await chartsDrawn());
  await page.getByRole('button', { name: 'Live', exact: true }).click();
  await until('Live again', async () => cpuTimes().then((t) => t.length > 1 && t[1] - t[0] === 30));
});

test('the Wi-Fi legend names the quality band', async () => {
  const legendAt = (dbm) => page.evaluate(async ([mod, want]) => {
    const u = (await import(mod)).charts.chWifi.u;
    const i = u.data[1].findIndex((v) => v === want);
    if (i < 0) return 'no point of ' + want;
    u.setCursor({ left: u.valToPos(u.data[0][i], 'x'), top: 20 });
    return document.querySelector('#chWifi .u-legend .u-series:nth-child(2) .u-value').textContent;
  }, [CHARTS_MODULE, dbm]);
  assert.equal(await legendAt(-60), 'excellent (-60 dBm)');
  assert.equal(await legendAt(-80), 'poor (-80 dBm)');
  assert.equal(await legendAt(-81), 'worse (-81 dBm)');
});

test('the speed-test card explains each kind of result', async () => {
  const base = { downMbps: 93.4, upMbps: 18.2, downAddedMs: 12.4, upAddedMs: 35.6, idleMs: 12, loadedMs: 47.6,
    bloated: false, bloatDir: 'upload', region: 'sjc' };
  const cases = [
    [{}, '↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +12 ms down · +36 ms up · via SJC server'],
    [{ downAddedMs: -1, upAddedMs: 35.4 }, '↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +35 ms up · via SJC server'],
    [{ downAddedMs: -2, upAddedMs: 4 }, "↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +4 ms up · not judged above 2 Gbps (the test server's own limit) · via SJC server"],
    [{ downAddedMs: -1, upAddedMs: -1, region: '' }, '↓ 93.4 Mbps ↑ 18.2 Mbps · via ? server'],
    [{ bloated: true, upAddedMs: 100.5, loadedMs: 147.6 }, '↓ 93.4 Mbps ↑ 18.2 Mbps · latency under load +12 ms down · +101 ms up · bufferbloat during the upload: 12 → 148 ms — see Events for the fix · via SJC server'],
    [{ error: 'download: server said 503 <b>x</b>' }, 'Test failed: download: server said 503 <b>x</b>'],
  ];
  const btn = page.locator('#bwBtn');
  for (const [over, want] of cases) {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/RunBandwidth', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: { ...base, ...over } }) });
    });
    await btn.click();
    assert.equal(await btn.textContent(), 'Testing…');
    assert.equal(await btn.isDisabled(), true);
    assert.equal(await text('#bwLine'), 'Running download + upload against the nearest test server (~30–60s)…');
    release();
    await until('the result ' + want, async () => (await text('#bwLine')) === want);
    assert.equal(await btn.textContent(), 'Run test');
    assert.equal(await btn.isDisabled(), false);
    await page.unroute('**/api/RunBandwidth');
  }
  assert.equal(await page.locator('#bwLine b').count(), 0);

  // The real test, from a namespace where no test server can be reached.
  await btn.click();
  await until('the real failure', async () => (await text('#bwLine')).startsWith('Test failed: download: '), 120000);
  assert.equal(await btn.textContent(), 'Run test');
});

test('a hidden page polls nothing and frees its charts', async () => {
  const setVisibility = (state) => page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    Object.defineProperty(document, 'hidden', { value: s === 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  await setVisibility('hidden');
  assert.equal(await page.evaluate(async (mod) => Object.keys((await import(mod)).charts).length, CHARTS_MODULE), 0);
  assert.equal(await page.locator('.chart canvas').count(), 0);
  const from = requests.length;
  await sleep(12000);
  const polled = requests.slice(from).filter((u) => !u.endsWith('/api/events'));
  assert.deepEqual(polled, []);

  await setVisibility('visible');
  await until('a refresh on showing', async () => requests.slice(from).some((u) => u.endsWith('/api/Status')), 3000);
  await until('charts again', chartsDrawn);
});

test('a "navigate" event from the agent shows that page', async () => {
  const second = await context.newPage();
  second.on('pageerror', (e) => pageErrors.push(String(e)));
  let served = false;
  await second.route('**/api/events', async (route) => {
    if (served) return route.continue();
    served = true;
    await route.fulfill({ status: 200, contentType: 'text/event-stream', body: ': hi\n\nevent: navigate\ndata: "events"\n\n' });
  });
  await second.goto(ui.url);
  await until('the Events page', async () => second.locator('#page-events').isVisible());
  assert.equal(await second.locator('#page-overview').isVisible(), false);
  assert.equal(await second.locator('#nav button.active').textContent(), 'Events');
  await second.close();
});

test('a slow agent gets one call of a kind at a time, and a silent one shows as not answering', async () => {
  const started = { Status: 0, Series: 0 };
  let release;
  const held = new Promise((r) => { release = r; });
  const hold = async (route) => {
    const name = route.request().url().replace(/^.*\/api\//, '');
    if (name === 'events') return route.continue();
    started[name] = (started[name] || 0) + 1;
    await held;
    await route.abort().catch(() => {}); // the page may have given up on it already
  };
  await page.route('**/api/*', hold);
  await sleep(16000); // three ticks of the status timer, one of the charts' timer
  assert.equal(started.Status, 1, 'a status call started while the previous one was still out');
  // One batch of the Overview's charts asks for six series side by side.
  assert.ok(started.Series <= 6, started.Series + ' series calls: a chart refresh started while one was out');
  await until('the pill saying so', async () => (await text('#pillA')) === 'Not answering', 20000);
  assert.equal(await text('#pillB'), 'the agent stopped answering · retrying');
  assert.equal(await page.locator('#pill').getAttribute('class'), 'pill offline');
  release();
  await page.unroute('**/api/*', hold);
  await until('the agent answering again', async () => (await text('#pillA')) === 'Paused', 15000);
  assert.equal(await page.locator('#pill').getAttribute('class'), 'pill paused');
});

test('the Apps page shows each application\'s status, figure and phases', async () => {
  await page.locator('#nav button[data-page="apps"]').click();
  await until('two cards', async () => (await page.locator('#appGrid .app-card').count()) === 2);
  const names = await page.locator('#appGrid .app-name').allTextContents();
  assert.deepEqual(names, ['Mail server', 'Portal'], 'a down application comes first');
  assert.deepEqual(await page.locator('#appGrid .spill').allTextContents(), ['Down', 'Healthy']);
  const [mail, portal] = [page.locator('#appGrid .app-card').nth(0), page.locator('#appGrid .app-card').nth(1)];
  assert.match(await mail.locator('.app-check').textContent(), /^Ping · mail\.velora-seed\.invalid · down since \d{1,2}:\d{2} (AM|PM)$/);
  assert.match(await mail.locator('.app-sub').textContent(), /^round trip · 0% reachable$/);
  assert.equal(await portal.locator('.app-fig').textContent(), '40 ms');
  assert.equal(await portal.locator('.app-sub').textContent(), 'server response · full connection 55 ms');
  assert.equal(await portal.locator('.slowest').textContent(), 'slowest: TCP connect 20 ms');
  assert.equal(await portal.locator('.pseg').count(), 4);
  assert.equal(await portal.locator('.app-check').textContent(), 'HTTPS · portal.velora-seed.invalid');
  // Opening a card shows its history; it stays open across a refresh.
  await portal.locator('.app-fig').click();
  await until('the open card\'s charts', async () => (await page.locator('#chApp_a1 canvas').count()) > 0);
  assert.match(await page.locator('#appGrid .app-card.open .details .card-h').first().textContent(),
    /^Every minute — fresh connection \(15-min average of \d+\)$/);
  const before = requests.filter((u) => u.endsWith('/api/Apps')).length;
  await until('a refresh of the page', async () => requests.filter((u) => u.endsWith('/api/Apps')).length > before, 15000);
  await sleep(500);
  assert.equal(await page.locator('#appGrid .app-card.open').count(), 1);
  // Its charts are drawn again into the rebuilt card.
  await until('the rebuilt card\'s charts', async () => (await page.locator('#chApp_a1 canvas').count()) > 0
    && (await page.locator('#chPh_a1 canvas').count()) > 0, 5000);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'apps.png'), fullPage: true });
  const chips = page.locator('#presetChips .chip');
  assert.equal(await chips.count(), 8);
  assert.equal(await chips.first().textContent(), 'Zoom');
});

test('the Path page lists the traced path and reads loss at one router as rate limiting', async () => {
  await page.locator('#nav button[data-page="hops"]').click();
  await until('the hop rows', async () => (await page.locator('#hopRows tr').count()) === 3);
  const labels = await page.locator('#hopDests button').allTextContents();
  assert.equal(labels.length, 3);
  assert.match(labels[0], /^Internet \(/);
  assert.equal(labels[2], 'vpn.velora-seed.invalid · UDP×');
  const cells = async (i) => page.locator('#hopRows tr').nth(i).locator('td').allTextContents();
  const first = await cells(0);
  assert.deepEqual(first.slice(0, 4), ['1', '192.168.1.1', '0%', '3.0 ms']);
  const second = await cells(1);
  assert.deepEqual(second.slice(0, 2), ['2', '100.64.0.1']);
  assert.equal(second[4], first[4], 'every hop is probed in every round');
  const loss = page.locator('#hopRows tr').nth(1).locator('td').nth(2);
  assert.equal(await loss.getAttribute('class'), 'muted');
  assert.match(await loss.getAttribute('title'), /^Loss at this hop only/);
  await page.locator('#hopDests button', { hasText: 'vpn.velora-seed.invalid' }).click();
  await until('the path\'s rows', async () => (await page.locator('#hopRows tr').nth(1).locator('td').nth(1).textContent()) === 'no reply');
  assert.deepEqual((await cells(2)).slice(0, 4), ['3', '203.0.113.7', '0%', '30.0 ms']);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'path.png'), fullPage: true });
});

test('the Events page lists the history with active and cleared events', async () => {
  await page.locator('#nav button[data-page="events"]').click();
  await until('the events', async () => (await page.locator('#eventList .ev').count()) >= 5);
  const titles = await page.locator('#eventList .ev-title').allTextContents();
  assert.ok(titles.includes('Mail server appears unreachable.'), titles.join(' | '));
  const dns = page.locator('#eventList .ev', { hasText: 'DNS lookups are slow.' });
  assert.match(await dns.locator('.ev-when').textContent(), /^\w{3} \d{1,2} \d{2}:\d{2} · cleared \w{3} \d{1,2} \d{2}:\d{2}$/);
  assert.equal(await dns.locator('.ev-detail').textContent(), 'Name lookups are averaging 240 ms.');
  const mail = page.locator('#eventList .ev.active', { hasText: 'Mail server appears unreachable.' });
  assert.match(await mail.locator('.ev-when').textContent(), / · ACTIVE$/);
  assert.equal(await mail.locator('.ev-detail').textContent(), '6 of the last 6 checks failed');
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'events.png') });
  await page.locator('#nav button[data-page="overview"]').click();
});

test('a troubleshoot runs from the page: steps move from waiting to their final states and the verdict shows', async () => {
  const { createServer } = await import('node:http');
  // A site slow enough (1.2 s a page) that the page polls the run while it goes on.
  const site = createServer((req, res) => {
    setTimeout(() => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<p>hi</p>'); }, 1200);
  });
  await new Promise((res) => site.listen(0, '127.0.0.1', res));
  const target = `http://127.0.0.1:${site.address().port}/`;
  try {
    await page.locator('#nav button[data-page="troubleshoot"]').click();
    await page.locator('#tsInput').fill(target);
    await page.locator('#tsRegions').uncheck();
    // Every state each step shows while the run goes on.
    const seen = {};
    const watch = setInterval(async () => {
      try {
        for (const li of await page.locator('#tsOut .ts-step').all()) {
          const key = await li.getAttribute('data-key');
          (seen[key] = seen[key] || new Set()).add(await li.getAttribute('data-state'));
        }
      } catch (e) { /* redrawn under us */ }
    }, 50);
    await page.getByRole('button', { name: 'Diagnose', exact: true }).click();
    await until('the verdict card', () => page.locator('#tsOut .ts-verdict').count(), 60000);
    clearInterval(watch);
    assert.equal(await page.locator('#tsTitle').textContent(), '127.0.0.1 is reachable from your connection');
    const finalStates = {};
    for (const li of await page.locator('#tsOut .ts-checked .ts-step').all())
      finalStates[await li.getAttribute('data-key')] = await li.getAttribute('data-state');
    assert.deepEqual(Object.keys(finalStates), ['local', 'dns', 'conn', 'tls', 'http', 'route', 'regions']);
    for (const [k, st] of Object.entries(finalStates)) assert.ok(!['wait', 'run'].includes(st), k + ' ended ' + st);
    assert.equal(finalStates.http, 'ok');
    assert.equal(finalStates.conn, 'ok');
    assert.ok([...(seen.http || [])].some((x) => x === 'wait' || x === 'run'),
      'the page showed the run in progress: ' + JSON.stringify(Object.fromEntries(Object.entries(seen).map(([k, v]) => [k, [...v]]))));
    assert.equal(await page.getByRole('button', { name: 'Diagnose', exact: true }).isDisabled(), false);
  } finally {
    site.close();
  }
});

test('the Settings switch starts the program at log-in, and pausing marks its button', async () => {
  const entry = join(configDir, 'autostart', 'velora-monitor.desktop');
  await page.locator('#nav button[data-page="settings"]').click();
  const box = page.getByRole('checkbox', { name: 'Start with this computer' });
  await until('the switch read from the agent', () => requests.some((u) => u.endsWith('/api/GetAutostart')));
  assert.equal(await box.isChecked(), false);
  await box.check();
  await until('the autostart entry', () => existsSync(entry));
  const exec = readFileSync(entry, 'utf8').split('\n').find((l) => l.startsWith('Exec='));
  assert.equal(exec, `Exec="${env.VELORA_MONITOR_BIN}" -hidden`);
  assert.equal(await api('GetAutostart'), true);
  await box.uncheck();
  await until('the entry removed', () => !existsSync(entry));
  assert.equal(await api('GetAutostart'), false);

  // A failure is told, and the box goes back.
  mkdirSync(entry, { recursive: true });
  const dialog = new Promise((res) => page.once('dialog', async (d) => { res(d.message()); await d.dismiss(); }));
  await box.click();
  assert.match(await dialog, /^Could not update: write .*velora-monitor\.desktop: /);
  await until('the box back off', async () => !(await box.isChecked()));
  rmSync(entry, { recursive: true });

  for (const [label, minutes] of [['1 hour', 60], ['8 hours', 480]]) {
    await page.locator('#pauseButtons button', { hasText: label }).click();
    await until('the ' + label + ' pause marked', async () =>
      (await page.locator('#pauseButtons button.active').allTextContents()).join() === label);
    assert.equal((await api('Status')).pauseMinutes, minutes);
  }
  assert.match(await text('#pauseLine'), /^Paused until \d{1,2}:\d{2} (AM|PM) — measurements resume automatically\.$/);
  assert.equal(await page.locator('#pauseResume').isEnabled(), true);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'settings.png') });
});

test('the Help page shows the version and what the icon\'s colours mean', async () => {
  await page.locator('#nav button[data-page="help"]').click();
  // The product with its version and the system, without the test server.
  await until('the version', async () => /^Velora Monitor 0\.4\.7( · [^·]+)?$/.test(await text('#helpVersion')));
  const { NOT_BUILT } = await import(pathToFileURL(join(env.VELORA_ROOT, 'web/js/api.js')).href);
  if (!NOT_BUILT.includes('AppDetails')) assert.match(await text('#helpVersion'), /^Velora Monitor 0\.4\.7 · \S/);
  for (const card of ['#helpFeedback', '#helpGuides'])
    assert.equal(await page.locator(card).isVisible(), !NOT_BUILT.includes('OpenURL'), card);
  assert.deepEqual(await page.locator('#trayLegend b').allTextContents(), ['Good', 'Fair', 'Poor', 'Bad', 'Worse']);
  // Each grade's picture, or its colour while the picture is missing.
  assert.deepEqual(await page.locator('#trayLegend .tray-pic').evaluateAll((els) => els.map((e) => e.classList[1])),
    ['good', 'fair', 'poor', 'bad', 'worse']);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'help.png'), fullPage: true });
  await page.locator('#nav button[data-page="overview"]').click();
});

test('the export box builds a report and the page receives it as a download', async () => {
  await page.locator('#nav button[data-page="overview"]').click();
  assert.equal(await page.locator('#export').isVisible(), true);
  await page.locator('#exportBtn').click();
  assert.equal(await page.locator('#exportMenu').isVisible(), true);
  assert.deepEqual(await page.locator('#exportMenu button').allTextContents(),
    ['Last 15 minutes', 'Last hour', 'Last 6 hours', 'Last 24 hours', 'Last 7 days']);
  // A click outside closes the menu; the choice to hide is kept across loads.
  await page.locator('main').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('#exportMenu').isVisible(), false);
  await page.locator('#exportBtn').click();
  await page.locator('#exportHide').check();
  assert.equal(await page.evaluate(() => localStorage.getItem('exportHide')), '1');

  const downloaded = page.waitForEvent('download', { timeout: 90000 });
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/ExportReport'), { timeout: 90000 });
  await page.locator('#exportMenu button[data-min="60"]').click();
  assert.equal(await page.locator('#exportMenu').isVisible(), false);
  const download = await downloaded;
  assert.match(download.suggestedFilename(), /^velora-report-\d{4}-\d{2}-\d{2}-\d{4}\.pdf$/);
  const file = await download.path();
  const pdf = readFileSync(file);
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
  mkdirSync(env.VELORA_ARTIFACTS, { recursive: true });
  writeFileSync(join(env.VELORA_ARTIFACTS, 'exported-report.pdf'), pdf);
  const words = execFileSync('pdftotext', ['-layout', file, '-']).toString();
  assert.ok(words.includes('Window: last hour'), words.slice(0, 400));
  assert.ok(words.includes('Portal'));
  // Hidden: the seed's private addresses; kept: the public one that is the evidence.
  assert.ok(!words.includes('192.168.1.1') && !words.includes('100.64.0.1'));
  assert.ok(words.includes('private address') && words.includes('203.0.113.7'));
  await until('the saved message', async () => (await text('#exportMsg')) === 'Saved: ' + download.suggestedFilename());

  // The agent's answer named an address of its own, good once, without any file path.
  const { result } = await (await answered).json();
  assert.match(result.download, /^\/download\/[0-9a-f]{64}$/);
  assert.deepEqual([result.name, result.pdf, result.fallback], [download.suggestedFilename(), true, undefined]);
  const r = await fetch(`http://127.0.0.1:${ui.port}${result.download}`);
  assert.equal(r.status, 404);
});

test('operations the agent has not built are neither called nor offered', async () => {
  assert.equal(await page.locator('#updBanner').isVisible(), false);
  const { NOT_BUILT } = await import(pathToFileURL(join(env.VELORA_ROOT, 'web/js/api.js')).href);
  for (const [control, needs] of [['#helpFeedback', 'OpenURL'], ['#helpGuides', 'OpenURL'], ['#aboutUpdate', 'UpdateStatus']]) {
    if (NOT_BUILT.includes(needs)) assert.notEqual(await page.locator(control).getAttribute('hidden'), null, control);
  }
  const later = new RegExp('/api/(' + NOT_BUILT.join('|') + ')$');
  assert.deepEqual(requests.filter((u) => later.test(u)), []);
  assert.ok(requests.some((u) => u.endsWith('/api/Status')));
  // The update prompt asks, and with nothing offered shows no banner (checked above).
  assert.ok(requests.some((u) => u.endsWith('/api/UpdateStatus')));
});

// The Help page as it will be once the window opens links and the agent checks for
// updates: those answers are stood in for on a page of its own.
test('the Help page opens the maker\'s pages through the agent, and copies the link when no browser opens', async () => {
  const help = await context.newPage();
  help.on('pageerror', (e) => pageErrors.push(String(e)));
  const calls = [];
  const details = 'Velora Monitor 0.4.7 · Debian GNU/Linux 12 (bookworm) (x86_64) · test server SJC';
  const answers = {
    OpenURL: [500, { error: 'no web browser could be opened' }],
    CopyText: [200, { result: true }],
    AppDetails: [200, { result: details }],
    UpdateStatus: [200, { result: { current: '0.4.7', state: '', progress: 0, message: '', checked: 'Dec 15 17:00' } }],
    CheckForUpdates: [200, { result: { current: '0.4.7', state: '', progress: 0, message: '' } }],
  };
  await help.route('**/js/api.js', async (route) => {
    const r = await route.fetch();
    const body = (await r.text()).replace(/export const NOT_BUILT = \[[^\]]*\];/, 'export const NOT_BUILT = [];');
    await route.fulfill({ response: r, body });
  });
  await help.route(/\/api\/(OpenURL|CopyText|AppDetails|UpdateStatus|CheckForUpdates)$/, async (route) => {
    const name = route.request().url().replace(/^.*\/api\//, '');
    calls.push([name, route.request().postDataJSON()]);
    const [status, body] = answers[name];
    await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  });
  await help.goto(ui.url);
  await help.locator('#nav button[data-page="help"]').click();
  const htext = (sel) => help.locator(sel).textContent();
  await until('the version line', async () => (await htext('#helpVersion')) === 'Velora Monitor 0.4.7 · Debian GNU/Linux 12 (bookworm) (x86_64)');
  await until('the update line', async () => (await htext('#aboutLine')) === 'You have the latest version (0.4.7) — checked Dec 15 17:00.');

  await help.getByRole('button', { name: 'Report a problem' }).click();
  await until('the copy fallback', async () => (await htext('#helpMsg')) ===
    "Couldn't open a web browser on this computer — the link is copied. Paste it into a browser on any device.");
  const opened = calls.filter(([n]) => n === 'OpenURL').map(([, a]) => a[0]);
  const url = new URL(opened[0]);
  assert.equal(url.origin + url.pathname + url.hash, 'https://velora.example/about#feedback');
  assert.deepEqual([...url.searchParams], [['topic', 'bug'], ['utm_source', 'app'], ['details', details]]);
  assert.deepEqual(calls.find(([n]) => n === 'CopyText')[1], [opened[0]]);

  answers.CopyText = [200, { result: false }];
  await help.getByRole('link', { name: 'Common questions' }).click();
  await until('the link shown', async () => (await htext('#guideMsg')) ===
    "Couldn't open a web browser on this computer. The link: https://velora.example/monitor?utm_source=app#questions");
  assert.equal(help.url(), ui.url, 'the page stayed where it was');

  await help.getByRole('button', { name: 'Check now' }).click();
  await until('the check', async () => calls.some(([n]) => n === 'CheckForUpdates'));
  await until('Check now back', async () => help.getByRole('button', { name: 'Check now' }).isEnabled());
  await help.screenshot({ path: join(env.VELORA_ARTIFACTS, 'help-full.png'), fullPage: true });
  await help.close();
});

test('nothing was requested from any address but the agent\'s', () => {
  const origin = `http://127.0.0.1:${ui.port}/`;
  assert.ok(requests.length > 20);
  assert.deepEqual(requests.filter((u) => !u.startsWith(origin)), []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(policyViolations, []);
});
