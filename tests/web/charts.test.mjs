// The chart helpers that need no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { maxOf, single, timeLabels, toAligned, wifiMarks } from '../../web/js/charts.js';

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

test('time labels follow the span shown', () => {
  const fmt = (d, form) => form + ':' + d.getDate() + '/' + d.getHours();
  const at = (day, hour) => new Date(2026, 11, day, hour).getTime() / 1000;
  const splits = [at(14, 22), at(14, 23), at(15, 0), at(15, 1)];
  // Three hours exactly still shows hour and minute.
  assert.deepEqual(timeLabels(splits, 3 * 3600, fmt), ['hm:14/22', 'hm:14/23', 'hm:15/0', 'hm:15/1']);
  // Up to 2.5 days: hours, the date where the day turns (never on the first label).
  assert.deepEqual(timeLabels(splits, 2.5 * 86400, fmt), ['h:14/22', 'h:14/23', 'day:15/0', 'h:15/1']);
  // Longer: the date where the day turns, always on the first label, else nothing.
  assert.deepEqual(timeLabels(splits, 3 * 86400, fmt), ['day:14/22', '', 'day:15/0', '']);
});

test('the Wi-Fi axis marks every band edge and -40', () => {
  const bands = [{ word: 'excellent', fromDbm: -60, toDbm: -20 }, { word: 'good', fromDbm: -70, toDbm: -60 },
    { word: 'fair', fromDbm: -75, toDbm: -70 }, { word: 'poor', fromDbm: -80, toDbm: -75 },
    { word: 'worse', fromDbm: -95, toDbm: -80 }];
  assert.deepEqual(wifiMarks(bands), [-20, -40, -60, -70, -75, -80, -95]);
  assert.deepEqual(wifiMarks([]), [-40]);
});
