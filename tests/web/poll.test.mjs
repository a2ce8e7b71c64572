// One refresh of a kind at a time, however slow the agent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exclusive } from '../../web/js/poll.js';

// A run that ends when the test says so.
function gate() {
  const runs = [];
  let active = 0;
  let most = 0;
  const fn = () => new Promise((resolve) => {
    active++;
    most = Math.max(most, active);
    runs.push(() => { active--; resolve(); });
  });
  return { fn, runs, most: () => most };
}

const settle = () => new Promise((r) => setImmediate(r));

test('a tick while a run is out starts nothing', async () => {
  const g = gate();
  const p = exclusive(g.fn);
  p.tick();
  p.tick();
  p.tick();
  await settle();
  assert.equal(g.runs.length, 1);
  assert.equal(p.busy, true);
  g.runs[0]();
  await settle();
  assert.equal(p.busy, false);
  p.tick();
  await settle();
  assert.equal(g.runs.length, 2);
  assert.equal(g.most(), 1);
});

test('requests while a run is out share one run right after it', async () => {
  const g = gate();
  const p = exclusive(g.fn);
  p.tick();
  const a = p.request();
  const b = p.request();
  assert.equal(a, b);
  await settle();
  assert.equal(g.runs.length, 1, 'the second run started before the first ended');
  g.runs[0]();
  await settle();
  assert.equal(g.runs.length, 2);
  p.tick(); // the rerun is out: nothing more
  await settle();
  assert.equal(g.runs.length, 2);
  g.runs[1]();
  await a;
  assert.equal(g.most(), 1);
});

test('a failing run frees the slot', async () => {
  let n = 0;
  const p = exclusive(async () => { n++; throw new Error('agent said no'); });
  await p.tick();
  await p.request();
  assert.equal(n, 2);
  assert.equal(p.busy, false);
});
