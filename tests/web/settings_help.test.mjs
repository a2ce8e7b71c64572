// The Settings and Help pages' words and addresses, worked out without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { feedbackURL, GUIDES, openFailedMessage, pauseView, SITE, TRAY_LEGEND, versionLine, wordsFor } from '../../web/js/views.js';

test('the pause controls follow the status', () => {
  const cases = [
    [null, { resume: false, active: null, line: 'Temporarily stop all measurements.' }],
    [{ paused: false, pauseMinutes: 60 }, { resume: false, active: null, line: 'Temporarily stop all measurements.' }],
    [{ paused: true, pausedUntil: '11:04 PM', pauseMinutes: 480 },
      { resume: true, active: 480, line: 'Paused until 11:04 PM — measurements resume automatically.' }],
    [{ paused: true, pausedUntil: '', pauseMinutes: 60 },
      { resume: true, active: 60, line: 'Paused until later — measurements resume automatically.' }],
    [{ paused: true }, { resume: true, active: 0, line: 'Paused until later — measurements resume automatically.' }],
  ];
  for (const [s, want] of cases) assert.deepEqual(pauseView(s), want, JSON.stringify(s));
});

test('feedback goes to the form with the topic and the installation encoded', () => {
  const details = 'Velora Monitor 0.4.7 · Debian GNU/Linux 12 (bookworm) (x86_64) · test server SJC & co#1';
  const url = new URL(feedbackURL('bug', details));
  assert.equal(url.origin, SITE);
  assert.equal(url.pathname, '/about');
  assert.equal(url.hash, '#feedback');
  assert.deepEqual([...url.searchParams], [['topic', 'bug'], ['utm_source', 'app'], ['details', details]]);
  // The window refuses addresses with spaces or line breaks.
  assert.doesNotMatch(feedbackURL('feature', 'a b\nc'), /[\s]/);
  assert.equal(new URL(feedbackURL('feedback', '')).searchParams.get('details'), '');
});

test('every guide is a page of the maker\'s website, marked as coming from the app', () => {
  assert.deepEqual(GUIDES.map((g) => g.text), [
    'What the Overview shows', 'Common questions', 'Velora Monitor — overview', 'How the monitoring works',
    'Bufferbloat: why calls stutter on a fast connection',
  ]);
  for (const g of GUIDES) {
    const u = new URL(g.url);
    assert.equal(u.origin, SITE, g.url);
    assert.equal(u.searchParams.get('utm_source'), 'app', g.url);
  }
  assert.deepEqual(GUIDES.slice(0, 3).map((g) => new URL(g.url).hash), ['#what-it-watches', '#questions', '']);
  assert.equal(new Set(GUIDES.slice(0, 3).map((g) => new URL(g.url).pathname)).size, 1, 'the product page');
});

test('the version line is the first two parts of the installation\'s description', () => {
  assert.equal(versionLine('Velora Monitor 0.4.7 · Debian GNU/Linux 12 (bookworm) (x86_64) · test server SJC'),
    'Velora Monitor 0.4.7 · Debian GNU/Linux 12 (bookworm) (x86_64)');
  assert.equal(versionLine('Velora Monitor 0.4.7'), 'Velora Monitor 0.4.7');
  assert.equal(versionLine(''), '');
  assert.equal(versionLine(null), '');
});

test('a link that cannot be opened is copied or shown', () => {
  assert.equal(openFailedMessage('https://x/y', true),
    "Couldn't open a web browser on this computer — the link is copied. Paste it into a browser on any device.");
  assert.equal(openFailedMessage('https://x/y', false), "Couldn't open a web browser on this computer. The link: https://x/y");
});

test('the tray legend names the five grades in order', () => {
  assert.deepEqual(TRAY_LEGEND.map((g) => [g.grade, g.word]),
    [['good', 'Good'], ['fair', 'Fair'], ['poor', 'Poor'], ['bad', 'Bad'], ['worse', 'Worse']]);
});

test('the computer and its tray are worded after the system the agent runs on', () => {
  const windows = wordsFor('windows');
  assert.equal(windows.computer, 'PC');
  assert.match(windows.trayPlace, /bottom-right.*click \^/);
  for (const platform of ['linux', undefined, '', 'constructor', 'toString']) {
    const w = wordsFor(platform);
    assert.deepEqual(Object.keys(w), ['computer', 'tray', 'trayPlace'], String(platform));
    assert.equal(w.computer, 'computer', String(platform));
    for (const text of Object.values(w)) assert.doesNotMatch(text, /\bPC\b|bottom-right|\^|taskbar/, String(platform));
  }
  assert.equal(wordsFor('linux').trayPlace, "The Velora icon in your desktop's panel (its system tray or status area)");
});
