// The chart helpers that need no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chartTimeRange, line, maxOf, MIN_SPAN, single, TIME_STEPS, timeLabels, timeRange, toAligned, wifiMarks, withUnit } from '../../web/js/charts.js';

test('two series on one time axis have gaps where one has no point', () => {
  const a = [{ t: 30, v: 1 }, { t: 10, v: 2 }];
  const b = [{ t: 20, v: 5 }, { t: 30, v: 6 }];
  assert.deepEqual(toAligned(a, b), [[10, 20, 30], [2, null, 1], [null, 5, 6]]);
  assert.deepEqual(toAligned(null, b), [[20, 30], [null, null], [5, 6]]);
  assert.deepEqual(single([{ t: 1, v: 2 }]), [[1], [2]]);
  assert.deepEqual(single(null), [[], []]);
});

test('the largest value, at least the floor, gaps left out', () => {
  assert.equal(maxOf([null, 1, 3.5, null], 2), 3.5);
  assert.equal(maxOf([null, 1], 2), 2);
  assert.equal(maxOf([], 20), 20);
});

test('time labels follow the step between them, and none repeats the one before', () => {
  const fmt = (d, form) => form + ':' + d.getDate() + '/' + d.getHours();
  const at = (day, hour, min = 0) => new Date(2026, 11, day, hour, min).getTime() / 1000;
  const hours = [at(14, 22), at(14, 23), at(15, 0), at(15, 1)];
  // Steps under an hour: hour and minute.
  assert.deepEqual(timeLabels(hours, 1800, fmt), ['hm:14/22', 'hm:14/23', 'hm:15/0', 'hm:15/1']);
  // Steps of hours: the hour, and the date where the day turns (never on the first label).
  assert.deepEqual(timeLabels(hours, 3600, fmt), ['h:14/22', 'h:14/23', 'day:15/0', 'h:15/1']);
  // Steps of days: the date on every label.
  const days = [at(14, 0), at(15, 0), at(16, 0)];
  assert.deepEqual(timeLabels(days, 86400, fmt), ['day:14/0', 'day:15/0', 'day:16/0']);
  // Minutes written to the minute by the real format: a half-minute apart, the second of
  // two equal labels is left empty rather than written twice.
  const hm = (d) => d.getHours() + ':' + String(d.getMinutes()).padStart(2, '0');
  const halves = [at(14, 17, 10), at(14, 17, 10) + 30, at(14, 17, 11), at(14, 17, 11) + 30];
  assert.deepEqual(timeLabels(halves, 30, hm), ['17:10', '', '17:11', '']);
});

test('a time axis steps by a minute at the finest', () => {
  assert.equal(Math.min(...TIME_STEPS), 60);
  assert.ok(TIME_STEPS.every((s, i) => i === 0 || s > TIME_STEPS[i - 1]), 'ascending');
  assert.ok(TIME_STEPS.includes(3600) && TIME_STEPS.includes(86400));
});

test('a time axis spans at least ten minutes about its data', () => {
  const t = 1_800_000_000;
  const cases = [
    ['one point', [t, t], [t - MIN_SPAN / 2, t + MIN_SPAN / 2]],
    ['two points a minute apart', [t, t + 60], [t + 30 - MIN_SPAN / 2, t + 30 + MIN_SPAN / 2]],
    ['exactly the shortest span', [t, t + MIN_SPAN], [t, t + MIN_SPAN]],
    ['an hour', [t, t + 3600], [t, t + 3600]],
    ['no data', [null, null], [null, null]],
  ];
  assert.equal(MIN_SPAN, 600);
  for (const [what, [min, max], want] of cases) assert.deepEqual(timeRange(min, max), want, what);
});

test('a chart widens its own data to ten minutes, and keeps a span the user chose', () => {
  const t = 1_800_000_000;
  const cases = [
    // The chart library hands data at one time a thousand days.
    ['one point', [t], t, t + 86_400_000, [t - 300, t + 300]],
    ['points at one time', [t, t], t, t + 86_400_000, [t - 300, t + 300]],
    ['two minutes of data', [t, t + 60, t + 120], t, t + 120, [t + 60 - 300, t + 60 + 300]],
    ['an hour of data', [t, t + 3600], t, t + 3600, [t, t + 3600]],
    ['two minutes dragged out of an hour', [t, t + 3600], t + 600, t + 720, [t + 600, t + 720]],
    ['no data', [], null, null, [null, null]],
  ];
  for (const [what, times, min, max, want] of cases) assert.deepEqual(chartTimeRange(times, min, max), want, what);
});

test('hover values carry their unit', () => {
  const cases = [
    [3.25, 'ms', '3.3 ms'], [0, 'ms', '0.0 ms'], [12.5, '%', '12.5%'], [80, 'Mbps', '80.0 Mbps'],
    [null, 'ms', '--'], [undefined, '%', '--'], [NaN, '%', '--'],
  ];
  for (const [v, unit, want] of cases) assert.equal(withUnit(v, unit), want, v + ' ' + unit);
  // A line given a unit shows it; one without keeps the chart's own value.
  assert.equal(line('router', '#000', null, 'ms').value(null, 4), '4.0 ms');
  assert.equal(line('loss', '#000', { fill: 'x' }, '%').value(null, 2), '2.0%');
  assert.equal(line('signal', '#000', { value: () => 'own' }, 'ms').value(), 'own');
  assert.equal(line('plain', '#000').value, undefined);
});

test('the Wi-Fi axis marks every band edge and -40', () => {
  const bands = [{ word: 'excellent', fromDbm: -60, toDbm: -20 }, { word: 'good', fromDbm: -70, toDbm: -60 },
    { word: 'fair', fromDbm: -75, toDbm: -70 }, { word: 'poor', fromDbm: -80, toDbm: -75 },
    { word: 'worse', fromDbm: -95, toDbm: -80 }];
  assert.deepEqual(wifiMarks(bands), [-20, -40, -60, -70, -75, -80, -95]);
  assert.deepEqual(wifiMarks([]), [-40]);
});
