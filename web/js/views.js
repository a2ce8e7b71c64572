// What the Apps, Path and Events pages show, worked out from the agent's answers without
// touching the page, so that the words and judgements can be tested on their own.

import { fix1 } from './format.js';

// The four phases of a fresh connection, in stacking order, with their shared colours.
export const PHASES = [
  { key: 'dnsMs', label: 'DNS lookup', short: 'DNS', color: '#a78bfa' },
  { key: 'tcpMs', label: 'TCP connect', short: 'TCP', color: '#38bdf8' },
  { key: 'tlsMs', label: 'SSL connect', short: 'SSL', color: '#f59e0b' },
  { key: 'latMs', label: 'Server wait', short: 'server wait', color: '#34d399' },
];
export const TRANSFER_COLOR = '#f472b6';

const PILL = {
  healthy: ['Healthy', 'good'], unreliable: ['Unreliable', 'warn'], slow: ['Slow', 'warn'], down: ['Down', 'bad'],
  waiting: ['Measuring…', 'muted'],
};

// The status pill of a card: [word, tone].
export function pillOf(status) {
  return PILL[status] || [String(status), ''];
}

const n = (x) => (typeof x === 'number' && isFinite(x) ? x : 0);

// The figure and the muted line under it.
export function figureOf(c) {
  if (c.status === 'waiting') return { value: '—', sub: '' };
  const parts = [];
  if (c.label) parts.push(c.label);
  if (c.conn) parts.push('full connection ' + n(c.conn.ttfbMs) + ' ms');
  if (c.status === 'slow') parts.push('usually ~' + n(c.baseMs) + ' ms');
  if (n(c.okPct) < 100) parts.push(n(c.okPct) + '% reachable');
  return { value: n(c.ms) + ' ms', sub: parts.join(' · ') };
}

// The sparkline's path in a 120 × 28 box; '' with fewer than two points.
export function sparkPath(spark) {
  const vs = (spark || []).filter((p) => p && typeof p.v === 'number' && isFinite(p.v)).map((p) => p.v);
  if (vs.length < 2) return '';
  const min = Math.min(...vs);
  const span = Math.max(...vs) - min || 1;
  return vs.map((v, i) => (i ? 'L' : 'M') + fix1(i * 120 / (vs.length - 1)) + ' ' + fix1(26 - (v - min) / span * 24)).join(' ');
}

// The phase bar: segments with their share of the sum (at least 0.5 %), and the slowest
// phase (the first on a tie); no segments when the sum is 0.
export function phaseBar(conn) {
  const vals = PHASES.map((p) => n(conn && conn[p.key]));
  const sum = vals.reduce((a, b) => a + b, 0);
  let top = 0;
  vals.forEach((v, i) => { if (v > vals[top]) top = i; });
  const segments = sum > 0 ? PHASES.map((p, i) => ({
    color: p.color, pct: Math.max(0.5, vals[i] / sum * 100), tip: p.label + ': ' + vals[i] + ' ms',
  })) : [];
  return { segments, slowest: { label: PHASES[top].label, value: vals[top], color: PHASES[top].color } };
}

// Why the card's last check failed, in the agent's words, with its time: '' when none of
// its recent checks failed.
export function whyLine(c) {
  if (!c || !c.why) return '';
  return 'Last failure' + (c.failedAt ? ' at ' + c.failedAt : '') + ': ' + c.why;
}

// Whether the card's Troubleshoot button is the one to press.
export function needsLook(c) {
  return c.status === 'slow' || c.status === 'down' || c.status === 'unreliable';
}

// The line under the card: the check, and since when it is down or degraded.
export function checkLine(c) {
  if (!c.since) return c.check || '';
  return (c.check || '') + (c.status === 'down' ? ' · down since ' : ' · degraded since ') + c.since;
}

// The history caption of an open card.
export function historyCaption(c) {
  const label = c.label ? c.label[0].toUpperCase() + c.label.slice(1) : 'Response time';
  return label + ' (ms)' + (isHTTP(c) ? ' — checked every 10 s' : '');
}

export function isHTTP(c) {
  return /^HTTPS? · /.test(String(c.check || ''));
}

// The add form's record: TCP reads the port field as a whole number, 443 without one.
export function appRecord(host, type, portText) {
  const r = { host: String(host).trim(), type, name: '', id: '', preset: '' };
  if (type === 'tcp') {
    const p = parseInt(String(portText), 10);
    r.port = isNaN(p) ? 443 : p;
  }
  return r;
}

// The presets that are already watched (by name) are offered disabled.
export function presetChips(presets, cards) {
  const names = new Set((cards || []).map((c) => c.name));
  return (presets || []).map((p) => ({ key: p.key, name: p.name, disabled: names.has(p.name) }));
}

// ── Path page ─────────────────────────────────────────────────────────────────────────

// The signature of the destination buttons: rebuilt only when it changes.
export function destSignature(targets, dest) {
  return (targets || []).map((t) => t.kind + '|' + t.label).join(',') + '@' + dest;
}

// The hops of a path once each. The trace stops at the destination's reply, so a round
// whose reply at the destination's distance was lost goes on one hop further and records
// the destination again there, and a round that heard nothing from it records "no reply"
// out to the last distance. The path ends at the first row where its last answering
// address (the destination, or the last router that answers) appears; rows past it are
// those echoes and are left out.
export function pathHops(hops) {
  const rows = (hops || []).filter((h) => h && typeof h === 'object');
  const answered = (h) => Array.isArray(h.addrs) && h.addrs.length > 0;
  let last = -1;
  rows.forEach((h, i) => { if (answered(h)) last = i; });
  if (last < 0) return rows;
  const end = new Set(rows[last].addrs);
  const first = rows.findIndex((h) => answered(h) && h.addrs.some((a) => end.has(a)));
  return rows.slice(0, first + 1);
}

// Whether the path really loses traffic is read at its last answering hop (an address and
// at least 3 probes), so loss at one router only is shown as that router rate-limiting its
// replies.
function lossAtEnd(rows) {
  const answering = rows.filter((h) => Array.isArray(h.addrs) && h.addrs.length > 0 && n(h.sent) >= 3);
  const endLoss = answering.length ? n(answering[answering.length - 1].lossPct) : 0;
  return { answering, endLoss, realLoss: endLoss > 2 };
}

// The hop table's rows, one per hop of the path.
export const RATE_LIMIT_TIP = 'Loss at this hop only — the end of the path is clean, so this is the router rate-limiting its own replies, not your traffic being dropped.';
export const SILENT_HOP_TIP = "This router never answers probes — it still passes your traffic, as the hops after it show.";
export function hopRows(hops) {
  const rows = pathHops(hops);
  const { realLoss } = lossAtEnd(rows);
  return rows.map((h, i) => {
    const loss = n(h.lossPct);
    let lossTone = '';
    let lossTip = '';
    // A router that answers nothing, with hops answering after it, loses nothing of ours:
    // no loss figure, not a red 100 %.
    const silent = Array.isArray(h.addrs) && h.addrs.length === 0 &&
      rows.slice(i + 1).some((r) => Array.isArray(r.addrs) && r.addrs.length > 0);
    if (silent) {
      return { hop: String(h.hop), addr: 'no reply', loss: '—', lossTone: 'muted', lossTip: SILENT_HOP_TIP, avg: '—', sent: String(n(h.sent)) };
    }
    if (loss > 5) {
      lossTone = realLoss ? 'bad' : 'muted';
      lossTip = realLoss ? '' : RATE_LIMIT_TIP;
    }
    return {
      hop: String(h.hop),
      addr: !Array.isArray(h.addrs) ? '—' : h.addrs.length === 0 ? 'no reply' : h.addrs.join(', '),
      loss: Math.round(loss) + '%',
      lossTone,
      lossTip,
      avg: n(h.avgMs) === 0 ? '—' : fix1(h.avgMs) + ' ms',
      sent: String(n(h.sent)),
    };
  });
}

// The sentence under the hop table: where loss starts — the first answering hop from
// which every answering hop to the end loses more than 2 % — or that the path is clean.
// { text, tone }; empty text when there is no answering hop to judge.
export function pathConclusion(hops) {
  const rows = pathHops(hops);
  const { answering, endLoss, realLoss } = lossAtEnd(rows);
  if (!answering.length) return { text: '', tone: '' };
  const end = answering[answering.length - 1];
  const where = (h) => 'hop ' + h.hop + ' (' + h.addrs[0] + ')';
  if (realLoss) {
    let start = answering.length - 1;
    while (start > 0 && n(answering[start - 1].lossPct) > 2) start--;
    const from = answering[start];
    const pct = Math.round(endLoss) + '%';
    if (from === end) {
      return { text: 'Loss starts at the end of the path, ' + where(end) + ': ' + pct + ' of packets to it are lost.', tone: 'bad' };
    }
    return { text: 'Loss starts at ' + where(from) + ' and continues to the end: ' + pct + ' of packets to ' + end.addrs[0] + ' are lost.', tone: 'bad' };
  }
  const limited = rows.filter((h) => n(h.lossPct) > 5 && Array.isArray(h.addrs) && h.addrs.length > 0).map((h) => h.hop);
  const toEnd = endLoss > 0 ? 'only ' + Math.round(endLoss * 10) / 10 + '% loss to ' + end.addrs[0] : 'no loss to ' + end.addrs[0];
  let text = 'The path is clean: ' + toEnd;
  if (limited.length === 1) text += ' — the loss shown at hop ' + limited[0] + ' is that router limiting its own replies';
  if (limited.length > 1) text += ' — the loss shown at hops ' + limited.join(', ') + ' is those routers limiting their own replies';
  return { text: text + '.', tone: 'good' };
}

// ── Events page ───────────────────────────────────────────────────────────────────────

export function eventLine(e) {
  return (e.ts || '') + (e.active ? ' · ACTIVE' : ' · cleared ' + (e.cleared || ''));
}

// The chart ranges of the Overview in minutes, shortest first.
export const CHART_RANGES = [15, 60, 360, 1440, 10080];

// Where a card's link leads the Overview's charts: the shortest range that reaches back to
// the event's start, and the span to show — the event with a margin on each side (a
// quarter of its length, at least two minutes), up to now while it lasts. Null without a
// start.
export function chartFocus(link, nowMs) {
  const from = Number(link && link.from);
  if (!from || !isFinite(from)) return null;
  const until = link.until ? Number(link.until) : nowMs;
  const pad = Math.max(2 * 60000, (until - from) / 4);
  const lo = from - pad;
  const hi = Math.min(nowMs, until + pad);
  const back = (nowMs - lo) / 60000;
  const range = CHART_RANGES.find((m) => m >= back) || CHART_RANGES[CHART_RANGES.length - 1];
  return { range, min: Math.max(lo, nowMs - range * 60000) / 1000, max: hi / 1000 };
}

// ── Settings page ─────────────────────────────────────────────────────────────────────

// The pause controls from a status map: whether "Resume" is enabled, the minutes of the
// button marked active (null when none) and the state line.
export function pauseView(s) {
  if (!s || !s.paused) return { resume: false, active: null, line: 'Temporarily stop all measurements.' };
  return {
    resume: true,
    active: n(s.pauseMinutes),
    line: 'Paused until ' + (s.pausedUntil || 'later') + ' — measurements resume automatically.',
  };
}

// ── Help page ─────────────────────────────────────────────────────────────────────────

// The maker's website; the window opens nothing else.
export const SITE_HOST = 'velora.example';
export const SITE = 'https://' + SITE_HOST;
const PRODUCT = SITE + '/monitor';
const FROM_APP = '?utm_source=app';

// The feedback form for a topic (feature, bug or feedback), with this installation's
// one-line description so that nobody has to type it.
export function feedbackURL(topic, details) {
  return SITE + '/about?topic=' + encodeURIComponent(topic) + '&utm_source=app&details=' +
    encodeURIComponent(details || '') + '#feedback';
}

export const GUIDES = [
  { text: 'What the Overview shows', url: PRODUCT + FROM_APP + '#what-it-watches' },
  { text: 'Common questions', url: PRODUCT + FROM_APP + '#questions' },
  { text: 'Velora Monitor — overview', url: PRODUCT + FROM_APP },
  { text: 'How the monitoring works', url: SITE + '/blog/how-network-monitoring-works' + FROM_APP },
  { text: 'Bufferbloat: why calls stutter on a fast connection', url: SITE + '/blog/bufferbloat' + FROM_APP },
];

// The tray icon's five pictures and what each colour means.
export const TRAY_LEGEND = [
  { grade: 'good', word: 'Good', text: 'Everything is within normal ranges.' },
  { grade: 'fair', word: 'Fair', text: 'A minor issue — occasional delay spikes, slow DNS or weak Wi-Fi. Most things work normally.' },
  { grade: 'poor', word: 'Poor', text: 'A noticeable problem — calls and video may stutter.' },
  { grade: 'bad', word: 'Bad', text: 'A serious problem — heavy packet loss or delay.' },
  { grade: 'worse', word: 'Worse', text: 'The internet is down or barely usable.' },
];

// The version line: the product with its version and the operating system, the first two
// parts of the installation's description.
export function versionLine(details) {
  return String(details || '').split(' · ').slice(0, 2).join(' · ');
}

// The message after a link could not be opened: copied, or the address to type.
export function openFailedMessage(url, copied) {
  return copied
    ? "Couldn't open a web browser on this computer — the link is copied. Paste it into a browser on any device."
    : "Couldn't open a web browser on this computer. The link: " + url;
}

// The words the Settings and Help pages use for the computer and its tray, after the
// system the agent runs on (the status's platform): Windows has its "PC" and the tray in
// the taskbar's corner behind ^; a Linux desktop shows the icon in its panel. Until the
// agent has said which, words that hold on both.
const PLATFORM_WORDS = {
  windows: {
    computer: 'PC',
    tray: 'system tray',
    trayPlace: "The icon at the bottom-right of your screen (system tray — click ^ if you don't see it)",
  },
  linux: {
    computer: 'computer',
    tray: 'system tray',
    trayPlace: "The Velora icon in your desktop's panel (its system tray or status area)",
  },
};
const ANY_PLATFORM = { computer: 'computer', tray: 'system tray', trayPlace: 'The Velora icon in your system tray' };

export function wordsFor(platform) {
  return Object.hasOwn(PLATFORM_WORDS, String(platform)) ? PLATFORM_WORDS[platform] : ANY_PLATFORM;
}
