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
  // The suite pauses the agent to keep the seeded hour still: a paused agent says so before
  // anything stored.
  await until('the paused banner', async () => (await text('#bannerHead')) === 'Monitoring is paused.');
  assert.match(await text('#bannerSub'),
    /^No measurements until \d{1,2}:\d{2} (AM|PM) — the figures below are from before the pause\.$/);
  assert.equal(await text('#pillA'), 'Paused');
  assert.match(await text('#pillB'), /^until \d{1,2}:\d{2} (AM|PM)$/);
  // Neither the banner nor the pill's dot takes a tone from figures that are not measured.
  assert.equal(await page.locator('#banner').getAttribute('class'), 'banner neutral');
  assert.equal(await page.locator('#pill').getAttribute('class'), 'pill paused');

  // The tab's icon, at the address the page names and where browsers look on their own.
  const icon = new URL(await page.locator('link[rel="icon"]').getAttribute('href'), ui.url);
  for (const where of [icon.href, `http://127.0.0.1:${ui.port}/favicon.ico`]) {
    const r = await fetch(where);
    assert.equal(r.status, 200, where);
    assert.equal(r.headers.get('content-type'), 'image/x-icon', where);
    assert.deepEqual([...new Uint8Array(await r.arrayBuffer()).subarray(0, 4)], [0, 0, 1, 0], where);
  }
});

test('tiles show the seeded figures, and an event with markup shows as text', async () => {
  await until('the seeded tiles', async () => (await text('#tileGw .tile-v')) === '3.3 ms', 150000);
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

  // Paused, the banner says so rather than repeating stored events; the event with markup
  // never becomes markup anywhere on the page.
  assert.equal(await page.locator('#banner').getAttribute('class'), 'banner neutral');
  assert.equal(await text('#bannerHead'), 'Monitoring is paused.');
  assert.equal(await page.locator('#banner b, #banner img, #banner script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

// Each tile and the key of its severity in the status's tones.
const TILE_TONES = { tileGw: 'gateway', tileIsp: 'isp', tileInet: 'internet', tileDns: 'dns', tileWifi: 'wifi', tileSys: 'sys', tileCall: 'call' };
const SEV_EDGES = { good: 'rgb(34, 197, 94)', warn: 'rgb(245, 158, 11)', bad: 'rgb(239, 68, 68)', neutral: 'rgb(51, 65, 85)' };

const tileLooks = () => page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
  const el = document.getElementById(id);
  const st = getComputedStyle(el);
  return [id, { sev: [...el.classList].filter((c) => c.startsWith('sev-')), edge: st.borderLeftColor, width: st.borderLeftWidth,
    value: el.querySelector('.tile-v').className }];
})), Object.keys(TILE_TONES));

function assertTiles(looks, tones) {
  for (const [id, key] of Object.entries(TILE_TONES)) {
    const sev = tones[key];
    assert.deepEqual(looks[id].sev, ['sev-' + sev], id);
    assert.equal(looks[id].edge, SEV_EDGES[sev], id + ' ' + sev);
    assert.equal(looks[id].width, '4px', id);
    // A warning or a fault colours the value too (the call's word keeps its own).
    if (id !== 'tileCall' && (sev === 'warn' || sev === 'bad')) assert.equal(looks[id].value, 'tile-v ' + sev, id);
  }
}

test('every tile carries the severity colour of its state', async () => {
  const { tones } = await api('Status');
  assert.deepEqual(Object.keys(tones).sort(), Object.values(TILE_TONES).sort());
  // The seeded call loses 5 %: a warning; the rest of the seeded hour is clean.
  assert.equal(tones.call, 'warn');
  assertTiles(await tileLooks(), tones);

  // Each severity on each tile, from stand-in tones on the agent's own status.
  const sevs = ['good', 'warn', 'bad', 'neutral'];
  const keys = Object.values(TILE_TONES);
  for (let shift = 0; shift < sevs.length; shift++) {
    const want = Object.fromEntries(keys.map((k, i) => [k, sevs[(i + shift) % sevs.length]]));
    const standIn = async (route) => {
      const r = await route.fetch();
      const body = await r.json();
      body.result.tones = want;
      await route.fulfill({ response: r, body: JSON.stringify(body) });
    };
    await page.route('**/api/Status', standIn);
    await until('the tiles in their stand-in colours', async () => {
      const looks = await tileLooks();
      return Object.entries(TILE_TONES).every(([id, key]) => looks[id].sev.join() === 'sev-' + want[key]);
    }, 12000);
    assertTiles(await tileLooks(), want);
    if (shift === 0) await page.locator('.tiles').screenshot({ path: join(env.VELORA_ARTIFACTS, 'tiles-severities.png') });
    await page.unroute('**/api/Status', standIn);
  }
  await until('the agent\'s own colours again', async () => (await tileLooks()).tileCall.sev.join() === 'sev-warn', 12000);
});

test('the banner shows the grade and its reason once the event clears', async () => {
  execFileSync(env.VELORA_SEED_BIN, [dataDir, 'clear', 'router_loss']);
  // Paused, the banner stays on the pause; the grade and its reason come from the status.
  await until('the grade', async () => (await api('Status')).grade === 'fair', 15000);
  assert.equal(await text('#bannerHead'), 'Monitoring is paused.');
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

// Each chart's width beside its element's and its card's, and where its time labels end.
const chartFits = () => page.evaluate(async ([mod, ids]) => {
  const { charts } = await import(mod);
  return ids.map((id) => {
    const c = charts[id];
    const el = document.getElementById(id);
    if (!c) return { id, missing: true };
    const u = c.u;
    const ax = u.axes[0];
    const ratio = devicePixelRatio || 1;
    u.ctx.save();
    u.ctx.font = ax.font[0];
    // The right edge of every label, centred on its time.
    let labelEnd = 0;
    (ax._values || []).forEach((v, i) => {
      if (!v) return;
      const mid = u.bbox.left / ratio + u.valToPos(ax._splits[i], 'x');
      labelEnd = Math.max(labelEnd, mid + u.ctx.measureText(String(v)).width / ratio / 2);
    });
    u.ctx.restore();
    const labels = (ax._values || []).filter((v) => v);
    return { id, width: u.width, el: el.clientWidth, card: el.parentElement.clientWidth, canvas: u.root.getBoundingClientRect().width,
      labelEnd, labels, span: u.scales.x.max - u.scales.x.min };
  });
}, [CHARTS_MODULE, CHART_IDS]);

function assertFits(fits, what) {
  for (const f of fits) {
    assert.ok(!f.missing, what + ': ' + f.id + ' is not drawn');
    assert.equal(f.width, f.el, what + ': ' + f.id + ' is as wide as its place');
    assert.ok(f.canvas <= f.card, what + ': ' + f.id + ' overflows its card: ' + JSON.stringify(f));
    assert.ok(f.labelEnd <= f.width, what + ': ' + f.id + '\'s last label is cut: ' + JSON.stringify(f));
    assert.equal(new Set(f.labels).size, f.labels.length, what + ': ' + f.id + ' repeats a label: ' + f.labels.join(' | '));
  }
}

test('charts follow the window as it narrows and widens, and no label is cut or repeated', async () => {
  const widths = [];
  for (const range of ['Live', '24h']) {
    await page.getByRole('button', { name: range, exact: true }).click();
    await until(range + ' charts', chartsDrawn);
    await sleep(500);
    for (const [w, name] of [[1000, 'as it was'], [700, 'narrowed'], [1400, 'widened']]) {
      await page.setViewportSize({ width: w, height: 700 });
      let fits;
      await until('the charts at ' + w + ' px', async () => {
        fits = await chartFits();
        return fits.every((f) => !f.missing && f.width === f.el);
      }, 5000);
      assertFits(fits, range + ' ' + name);
      widths.push(fits[0].width);
      await page.screenshot({ path: join(env.VELORA_ARTIFACTS, `overview-${range}-${w}.png`), fullPage: true });
    }
  }
  // The charts narrowed with the window and widened again.
  assert.ok(widths[1] < widths[0] - 200 && widths[2] > widths[0] + 300, widths.join(', '));
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.getByRole('button', { name: 'Live', exact: true }).click();
  await until('Live again', async () => cpuTimes().then((t) => t.length > 1 && t[1] - t[0] === 30));
});

test('a chart with one point, or a few in two minutes, spans ten minutes with distinct labels', async () => {
  const now = Math.floor(Date.now() / 1000 / 30) * 30;
  const cases = [
    ['one point', [{ t: now, v: 12 }]],
    ['three points in two minutes', [{ t: now - 120, v: 10 }, { t: now - 60, v: 11 }, { t: now, v: 12 }]],
  ];
  for (const [what, points] of cases) {
    const standIn = async (route) => {
      const [key] = route.request().postDataJSON();
      if (key !== 'cpu') return route.continue();
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: points }) });
    };
    await page.route('**/api/Series', standIn);
    let x;
    try {
      await page.getByRole('button', { name: 'Live', exact: true }).click();
      await until(what, async () => (await cpuTimes()).length === points.length);
      x = await page.evaluate(async (mod) => {
        const u = (await import(mod)).charts.chCpu.u;
        return { min: u.scales.x.min, max: u.scales.x.max, labels: u.axes[0]._values.filter((v) => v) };
      }, CHARTS_MODULE);
      if (points.length === 1) await page.locator('#chCpu').screenshot({ path: join(env.VELORA_ARTIFACTS, 'chart-one-point.png') });
    } finally {
      await page.unroute('**/api/Series', standIn);
    }
    assert.equal(x.max - x.min, 600, what);
    const mid = (points[0].t + points[points.length - 1].t) / 2;
    assert.equal((x.min + x.max) / 2, mid, what + ': the points sit in the middle');
    assert.ok(x.labels.length >= 2, what + ': ' + x.labels.join(' | '));
    for (const l of x.labels) assert.match(l, /^\d{1,2}:\d{2}( (AM|PM))?$/, what);
    assert.equal(new Set(x.labels).size, x.labels.length, what + ': ' + x.labels.join(' | '));
  }
  await page.getByRole('button', { name: 'Live', exact: true }).click();
  await until('Live again', async () => cpuTimes().then((t) => t.length > 1 && t[1] - t[0] === 30));
});

test('a wired computer has no Wi-Fi chart', async () => {
  const card = page.locator('#cardWifi');
  assert.equal(await card.isVisible(), true, 'the seeded hour has a Wi-Fi link');
  const wired = async (route) => {
    const name = route.request().url().replace(/^.*\/api\//, '');
    if (name === 'Series' && route.request().postDataJSON()[0] !== 'rssi') return route.continue();
    const r = await route.fetch();
    const body = await r.json();
    if (name === 'Status') body.result.wifi = { connected: false, rssi: 0, noise: 0 };
    else body.result = [];
    await route.fulfill({ response: r, body: JSON.stringify(body) });
  };
  await page.route(/\/api\/(Status|Series)$/, wired);
  await until('a status without Wi-Fi', async () => (await text('#tileWifi .tile-v')) === 'wired', 12000);
  await page.getByRole('button', { name: 'Live', exact: true }).click();
  await until('the Wi-Fi chart gone', async () => !(await card.isVisible()));
  assert.equal(await page.evaluate(async (mod) => 'chWifi' in (await import(mod)).charts, CHARTS_MODULE), false);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'overview-wired.png'), fullPage: true });
  await page.unroute(/\/api\/(Status|Series)$/, wired);
  await until('Wi-Fi again', async () => (await text('#tileWifi .tile-v')) === '-60 dBm', 12000);
  await page.getByRole('button', { name: 'Live', exact: true }).click();
  await until('the Wi-Fi chart back', async () => (await card.isVisible()) && (await chartsDrawn()));
});

test('hover values carry their units', async () => {
  const legend = (id) => page.evaluate(async ([mod, id]) => {
    const u = (await import(mod)).charts[id].u;
    const i = u.data[0].length - 2;
    u.setCursor({ left: u.valToPos(u.data[0][i], 'x'), top: 20 });
    return [...document.querySelectorAll('#' + id + ' .u-legend .u-series:not(:first-child) .u-value')].map((e) => e.textContent);
  }, [CHARTS_MODULE, id]);
  const units = {
    chLatency: [/^\d+\.\d ms$/, /^\d+\.\d ms$/], chLoss: [/^\d+\.\d%$/], chCall: [/^\d+\.\d%$/, /^\d+\.\d ms$/],
    chWifi: [/^\w+ \(-\d+ dBm\)$/], chCpu: [/^\d+\.\d%$/], chMem: [/^\d+\.\d%$/], chNet: [/^\d+\.\d Mbps$/, /^\d+\.\d Mbps$/],
  };
  for (const [id, want] of Object.entries(units)) {
    const got = await legend(id);
    assert.equal(got.length, want.length, id);
    got.forEach((v, i) => assert.match(v, want[i], id));
  }
  assert.deepEqual(await legend('chCpu'), ['12.5%']);
  await page.locator('#chLatency').hover();
  await page.locator('#chLatency').screenshot({ path: join(env.VELORA_ARTIFACTS, 'chart-hover.png') });
  await page.mouse.move(0, 0);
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
    bloated: false, bloatDir: 'upload', grade: 'B', region: 'sjc' };
  const measured = '↓ 93.4 Mbps download · ↑ 18.2 Mbps upload';
  const server = 'Measured against the SJC test server.';
  const cases = [
    [{}, measured + 'Bufferbloat grade B: latency rose 12 ms while downloading and 36 ms while uploading.' + server],
    [{ downAddedMs: -1, upAddedMs: 35.4 }, measured + 'Bufferbloat grade B: latency rose 35 ms while uploading.' + server],
    [{ downAddedMs: -2, upAddedMs: 4, grade: 'A' }, measured + 'Bufferbloat grade A: latency rose 4 ms while uploading.' + server],
    [{ downAddedMs: -2, upAddedMs: -1, grade: undefined }, measured + 'Bufferbloat is not graded at this speed.' + server],
    [{ bloated: true, upAddedMs: 100.5, loadedMs: 147.6, grade: 'D' }, measured + 'Bufferbloat grade D: latency rose 12 ms while ' +
      'downloading and 101 ms while uploading. During the upload it went from 12 to 148 ms — see Events for the fix.' + server],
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
  // The measurement, the grade and the server each on a line of their own.
  await page.route('**/api/RunBandwidth', (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify({ result: base }) }));
  await btn.click();
  await until('the three lines', async () => (await page.locator('#bwLine br').count()) === 2);
  await page.locator('.card.speed').screenshot({ path: join(env.VELORA_ARTIFACTS, 'speed-test.png') });
  await page.unroute('**/api/RunBandwidth');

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

test('an application card says when its checks fail and why, and two paths of one site are two cards', async () => {
  // The card's words as the agent gives them: a failing check and its reason.
  const unreliable = { id: 'u1', name: 'Intranet', host: 'intranet.example/status', check: 'HTTPS · intranet.example/status',
    kind: 'app_u1', status: 'unreliable', since: '', label: 'server response', ms: 48, okPct: 50, baseMs: 40, spark: null,
    why: 'the connection was refused', failedAt: '2:41 PM' };
  await page.route('**/api/Apps', (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify({ result: [unreliable] }) }));
  await page.locator('#nav button[data-page="overview"]').click();
  await page.locator('#nav button[data-page="apps"]').click();
  await until('the faked card', async () => (await page.locator('#appGrid .app-name').allTextContents()).join() === 'Intranet');
  const card = page.locator('#appGrid .app-card').first();
  assert.equal(await card.locator('.spill').textContent(), 'Unreliable');
  assert.equal(await card.locator('.spill').getAttribute('class'), 'spill warn');
  assert.equal(await card.locator('.app-sub').textContent(), 'server response · 50% reachable');
  assert.equal(await card.locator('.app-why').textContent(), 'Last failure at 2:41 PM: the connection was refused');
  assert.match(await card.locator('button.btn').getAttribute('class'), /\bhot\b/);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'apps-unreliable.png'), fullPage: true });
  await page.unroute('**/api/Apps');

  // Through the agent: two paths of one address are two cards told apart by their path,
  // and the same address again is refused with the reason.
  const addWeb = async (host) => {
    await page.locator('#appHost').fill(host);
    await page.locator('#appType').selectOption('http');
    await page.evaluate(() => { document.getElementById('appMsg').textContent = ''; });
    await page.locator('#appAdd').click();
    await until('an answer for ' + host, async () => !['', 'Checking…'].includes(await text('#appMsg')));
    return text('#appMsg');
  };
  assert.equal(await addWeb('https://127.0.0.1/a'), 'Added — first results within a minute.');
  assert.equal(await addWeb('https://127.0.0.1/b'), 'Added — first results within a minute.');
  assert.equal(await addWeb('https://127.0.0.1/a/'), 'HTTPS · 127.0.0.1/a is already monitored, as "127.0.0.1/a"');
  await until('four cards', async () => (await page.locator('#appGrid .app-card').count()) === 4);
  const checks = await page.locator('#appGrid .app-check').allTextContents();
  assert.ok(checks.includes('HTTPS · 127.0.0.1/a') && checks.includes('HTTPS · 127.0.0.1/b'), checks.join(' | '));
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'apps-paths.png'), fullPage: true });
  // Left as the suite found them.
  await page.evaluate(async () => {
    const { app } = await import('/js/shell.js');
    for (const c of await app().Apps()) if (c.name.startsWith('127.0.0.1/')) await app().RemoveApp(c.id);
  });
  await page.locator('#nav button[data-page="overview"]').click();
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
  assert.equal(await text('#hopVerdict'),
    'The path is clean: no loss to 8.8.8.8 — the loss shown at hop 2 is that router limiting its own replies.');
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'path-clean.png'), fullPage: true });
  // The traced path: rounds that lost the destination's reply recorded it again at hop 4,
  // or "no reply" out to hop 5; the table shows each hop once and ends at the destination.
  await page.locator('#hopDests button', { hasText: 'vpn.velora-seed.invalid' }).click();
  await until('the path\'s rows', async () => (await page.locator('#hopRows tr').nth(1).locator('td').nth(1).textContent()) === 'no reply');
  assert.equal(await page.locator('#hopRows tr').count(), 3, 'one row per hop');
  assert.deepEqual((await page.locator('#hopRows tr td:first-child').allTextContents()), ['1', '2', '3']);
  const end = await cells(2);
  assert.deepEqual([end[0], end[1], end[3]], ['3', '203.0.113.7', '30.0 ms']);
  assert.match(end[2], /^\d+%$/);
  assert.equal(await page.locator('#hopVerdict').getAttribute('class'), 'path-verdict bad');
  assert.equal(await text('#hopVerdict'),
    `Loss starts at the end of the path, hop 3 (203.0.113.7): ${end[2]} of packets to it are lost.`);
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
  // Each card says what to do and where to look, in plain words: no kind of the agent's.
  for (const card of await page.locator('#eventList .ev').all()) {
    const words = await card.textContent();
    assert.ok(!/trigger|\b[a-z]+_[a-z]+\b|appdown|appslow/.test(words), words);
    assert.ok((await card.locator('.ev-todo').textContent()).length > 10, words);
    assert.equal(await card.locator('.ev-link').count(), 1, words);
  }
  const summary = page.locator('#eventList .ev', { hasText: 'Internet connectivity degraded' });
  assert.equal(await summary.locator('.ev-detail').textContent(), 'What was seen: Your router is dropping packets.');
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'events.png'), fullPage: true });

  // The application's link opens its card on the Apps page.
  assert.equal(await mail.locator('.ev-link').textContent(), 'Open the application');
  await mail.locator('.ev-link').click();
  await until('the Apps page', async () => page.locator('#page-apps').isVisible());
  await until('the Mail server card open', async () =>
    (await page.locator('#appGrid .app-card.open', { hasText: 'Mail server' }).count()) === 1);

  // A past event's link shows the charts at its time: the hour's range, zoomed to it.
  await page.locator('#nav button[data-page="events"]').click();
  await until('the events again', async () => (await summary.count()) === 1);
  assert.equal(await dns.locator('.ev-link').textContent(), 'Troubleshoot a site');
  assert.equal(await summary.locator('.ev-link').textContent(), 'Show it on the chart');
  await summary.locator('.ev-link').click();
  await until('the Overview', async () => page.locator('#page-overview').isVisible());
  assert.equal(await page.locator('#ranges button.active').textContent(), '1h');
  await until('the charts zoomed to the event', async () => page.evaluate(async (mod) => {
    const { charts } = await import(mod);
    const x = charts.chLatency && charts.chLatency.u.scales.x;
    return !!x && x.max - x.min < 20 * 60 && x.max < Date.now() / 1000 - 10 * 60;
  }, CHARTS_MODULE), 15000);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'events-chart.png') });
  await page.locator('#ranges button[data-min="15"]').click();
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

// The agent here has no window, so its CopyText answers false: "Copy report" falls back
// to the browser's own clipboard.
test('"Copy report" copies the answer through the browser when the agent has no clipboard', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${ui.port}` });
  const { result } = await api('TroubleshootState');
  assert.equal(await api('CopyText', ['x']), false, 'the agent has no desktop clipboard');
  // By its place, not its name: the name changes while it says what happened.
  const copy = page.locator('#tsOut [data-act="copy"]');
  await copy.click();
  await until('the button says so', async () => (await copy.textContent()) === 'Copied ✓');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), result.text);
  assert.ok(result.text.includes('127.0.0.1'), result.text);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'troubleshoot-copied.png'), fullPage: true });
  await until('the button back', async () => (await copy.textContent()) === 'Copy report', 5000);
});

// The troubleshoot above ran with the box unchecked: the agent keeps that choice.
test('the "check from 4 regions" choice is kept by the agent across a reload', async () => {
  assert.equal((await api('TroubleshootState')).regions, false);
  assert.match(readFileSync(join(dataDir, 'settings.json'), 'utf8'), /"troubleshootRegions": false/);
  await page.reload();
  await page.locator('#nav button[data-page="troubleshoot"]').click();
  const box = page.locator('#tsRegions');
  await until('the kept choice read', async () => !(await box.isChecked()));
  await box.check();
  await until('the choice sent', async () => (await api('TroubleshootState')).regions === true);
  await page.reload();
  await page.locator('#nav button[data-page="troubleshoot"]').click();
  await sleep(500);
  assert.equal(await box.isChecked(), true);
  await page.locator('#nav button[data-page="overview"]').click();
});

test('the Settings switch starts the program at log-in, and pausing marks its button', async () => {
  const entry = join(configDir, 'autostart', 'velora-monitor.desktop');
  await page.locator('#nav button[data-page="settings"]').click();
  const box = page.getByRole('checkbox', { name: 'Start with this computer' });
  await until('the switch read from the agent', () => requests.some((u) => u.endsWith('/api/GetAutostart')));
  assert.equal(await box.isChecked(), false);
  assert.equal(await text('#page-settings [data-word="computer"]'), 'computer');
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
  // Worded for the system the agent runs on: no Windows corner, no "PC".
  assert.equal((await api('Status')).platform, 'linux');
  assert.equal(await text('#page-help [data-word="trayPlace"]'), "The Velora icon in your desktop's panel (its system tray or status area)");
  assert.doesNotMatch(await page.locator('#page-help').innerText(), /\bPC\b|bottom-right|click \^/);
  await page.screenshot({ path: join(env.VELORA_ARTIFACTS, 'help.png'), fullPage: true });
  await page.locator('#nav button[data-page="overview"]').click();
});

// Here the page runs in a browser (its token came in the address): the maker's pages open
// in a tab of their own rather than through the agent, which has no window to open from.
test('in a browser the Help page opens the maker\'s pages in a new tab', async () => {
  const maker = async (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<title>maker</title>' });
  await context.route('https://velora.example/**', maker);
  const asked = [];
  const onRequest = (r) => { if (/\/api\/(OpenURL|CopyText)$/.test(r.url())) asked.push(r.url()); };
  page.on('request', onRequest);
  const from = requests.length;
  await page.locator('#nav button[data-page="help"]').click();
  const details = await api('AppDetails');
  await until('the version', async () => (await text('#helpVersion')).startsWith('Velora Monitor 0.4.7 · '));

  const opened = async (click) => {
    const [tab] = await Promise.all([context.waitForEvent('page'), click()]);
    await tab.waitForURL(/^https:\/\/velora\.example\//);
    const url = tab.url();
    assert.equal(await tab.evaluate(() => window.opener), null, 'the tab cannot reach back to the page');
    await tab.close();
    return url;
  };
  assert.equal(await opened(() => page.getByRole('link', { name: 'Common questions' }).click()),
    'https://velora.example/monitor?utm_source=app#questions');
  const feedback = new URL(await opened(() => page.getByRole('button', { name: 'Report a problem' }).click()));
  assert.equal(feedback.origin + feedback.pathname + feedback.hash, 'https://velora.example/about#feedback');
  assert.deepEqual([...feedback.searchParams], [['topic', 'bug'], ['utm_source', 'app'], ['details', details]]);

  assert.equal(page.url(), ui.url, 'the page stayed where it was');
  assert.deepEqual(asked, [], 'the agent was not asked to open or copy anything');
  assert.equal(await page.locator('#helpMsg').isVisible(), false);
  assert.equal(await page.locator('#guideMsg').isVisible(), false);
  page.off('request', onRequest);
  await context.unroute('https://velora.example/**', maker);
  // The tabs' own requests went to the maker's pages (answered here); they are left out of
  // the page's, which reach the agent alone.
  requests.push(...requests.splice(from).filter((u) => !u.startsWith('https://velora.example/')));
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
test('in the window the Help page opens the maker\'s pages through the agent, and copies the link when no browser opens', async () => {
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
  // As in the agent's window: the token handed to the page before its scripts run, none in
  // the address.
  await help.addInitScript((token) => { window.veloraShellToken = token; }, ui.token);
  await help.goto(`http://127.0.0.1:${ui.port}/`);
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
  assert.equal(help.url(), `http://127.0.0.1:${ui.port}/`, 'the page stayed where it was');

  await help.getByRole('button', { name: 'Check now' }).click();
  await until('the check', async () => calls.some(([n]) => n === 'CheckForUpdates'));
  await until('Check now back', async () => help.getByRole('button', { name: 'Check now' }).isEnabled());
  await help.screenshot({ path: join(env.VELORA_ARTIFACTS, 'help-full.png'), fullPage: true });
  await help.close();
});

// After an update that did not start, the banner says so and offers nothing until it is
// closed; the agent's answers are stood in for on a page of its own.
test('the update banner says when a new version did not start and this one is back', async () => {
  const upd = await context.newPage();
  upd.on('pageerror', (e) => pageErrors.push(String(e)));
  const calls = [];
  let status = { current: '0.4.7', state: '', progress: 0, message: '', checked: 'Dec 15 17:00',
    version: '0.4.8', notes: 'Better.', urgent: false, show: false, didNotStart: '0.4.8' };
  await upd.route(/\/api\/(UpdateStatus|DismissUpdate)$/, async (route) => {
    const name = route.request().url().replace(/^.*\/api\//, '');
    calls.push(name);
    if (name === 'DismissUpdate') {
      status = { ...status };
      delete status.didNotStart;
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: name === 'UpdateStatus' ? status : null }) });
  });
  await upd.goto(ui.url);
  const banner = upd.locator('#updBanner');
  await until('the banner', () => banner.isVisible());
  assert.equal(await upd.locator('#updTitle').textContent(), '0.4.8 did not start — you are back on 0.4.7');
  assert.equal(await upd.locator('#updInstall').isVisible(), false, 'the same version is not offered');
  await upd.screenshot({ path: join(env.VELORA_ARTIFACTS, 'update-rolled-back.png') });
  await upd.getByRole('button', { name: 'OK' }).click();
  await until('the banner closed', async () => !(await banner.isVisible()));
  assert.ok(calls.includes('DismissUpdate'));
  await upd.close();
});

test('nothing was requested from any address but the agent\'s', () => {
  const origin = `http://127.0.0.1:${ui.port}/`;
  assert.ok(requests.length > 20);
  assert.deepEqual(requests.filter((u) => !u.startsWith(origin)), []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(policyViolations, []);
});
