// Calls to the agent and whether it is answering, against a fetch of the test's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { available, CallError, connect, NOT_BUILT, OPERATIONS, shellToken, tokenFrom } from '../../web/js/api.js';

const answer = (status, body) => async () => ({ ok: status >= 200 && status < 300, status, json: async () => body });

test('the token comes from the address fragment only', () => {
  const cases = [['#token=9f2c', '9f2c'], ['#x=1&token=ab01', 'ab01'], ['#token=XYZ', ''], ['', ''], [undefined, ''],
    ['#notoken=ab', '']];
  for (const [hash, want] of cases) assert.equal(tokenFrom(hash), want, String(hash));
});

test('the desktop window\'s token is taken once and removed', () => {
  const scope = { veloraShellToken: '9f2c' };
  assert.equal(shellToken(scope), '9f2c');
  assert.ok(!('veloraShellToken' in scope));
  assert.equal(shellToken(scope), '');
  // Anything but hexadecimal text is no token.
  for (const v of ['', 'XYZ', '9f2c"', 42, null]) assert.equal(shellToken({ veloraShellToken: v }), '', String(v));
  assert.equal(shellToken({}), '');
});

test('a call sends the token and the arguments, and yields the result', async () => {
  let seen;
  const c = connect({
    token: 'ab12',
    fetchFn: async (url, init) => { seen = { url, init }; return answer(200, { result: [1, 2] })(); },
  });
  assert.deepEqual(await c.app.Series('gw_rtt', 60), [1, 2]);
  assert.equal(seen.url, '/api/Series');
  assert.equal(seen.init.method, 'POST');
  assert.equal(seen.init.headers.Authorization, 'Bearer ab12');
  assert.equal(seen.init.body, '["gw_rtt",60]');
});

test('an error answer fails with the agent\'s text and still counts as an answer', async () => {
  const cases = [
    [answer(500, { error: 'store: disk full' }), 'store: disk full', 500],
    [answer(403, { error: 'forbidden' }), 'forbidden', 403],
    [async () => ({ ok: false, status: 502, json: async () => { throw new SyntaxError('x'); } }), 'HTTP 502', 502],
  ];
  for (const [fetchFn, text, status] of cases) {
    const c = connect({ token: 't', fetchFn });
    await assert.rejects(c.call('Status'), (e) => e instanceof CallError && e.message === text && e.status === status);
    assert.equal(c.online, true);
  }
});

test('no answer turns the connection offline, and the next answer turns it online', async () => {
  let mode = 'down';
  const changes = [];
  const c = connect({
    token: 't',
    timeoutMs: 30,
    fetchFn: (url, init) => {
      if (mode === 'down') return Promise.reject(new TypeError('Failed to fetch'));
      if (mode === 'hang') {
        return new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
      }
      return answer(200, { result: 'good' })();
    },
  });
  c.onChange((v) => changes.push(v));
  await assert.rejects(c.app.Grade(), { message: 'the agent is not answering' });
  assert.equal(c.online, false);
  mode = 'up';
  assert.equal(await c.app.Grade(), 'good');
  assert.equal(c.online, true);
  mode = 'hang';
  await assert.rejects(c.app.Status(), { message: 'the agent did not answer in time' });
  assert.equal(c.online, false);
  assert.deepEqual(changes, [false, true, false]);
});

test('the speed test may take minutes without counting as silence', async () => {
  let release;
  const c = connect({
    token: 't',
    timeoutMs: 20,
    fetchFn: (url, init) => new Promise((resolve, reject) => {
      init.signal.addEventListener('abort', () => reject(new Error('aborted')));
      release = () => resolve(answer(200, { result: { downMbps: 1 } })());
    }),
  });
  const p = c.app.RunBandwidth();
  await new Promise((r) => setTimeout(r, 60));
  release();
  assert.deepEqual(await p, { downMbps: 1 });
  assert.equal(c.online, true);
});

test('operations the agent has not built are not bound', () => {
  const c = connect({ token: 't', fetchFn: answer(200, { result: null }) });
  for (const name of OPERATIONS) assert.equal(typeof c.app[name] === 'function', !NOT_BUILT.includes(name), name);
  assert.equal(available('Status'), true);
  assert.equal(available('UpdateStatus'), true);
  for (const name of NOT_BUILT) assert.equal(available(name), false, name);
  assert.equal(available('NoSuchThing'), false);
  for (const name of NOT_BUILT) assert.ok(OPERATIONS.includes(name), name);
});
