// The agent's operations, called over the loopback API with the token that the page's
// address brought in its fragment. Knows whether the agent is answering: a call that gets
// no answer at all (the agent stopped, or hangs past the call's time limit) turns the
// connection offline, and any answer, an error answer included, turns it online again.

// Every operation of the agent's route table, in its order.
export const OPERATIONS = [
  'Status', 'Grade', 'Pause', 'Series', 'Hops', 'AppPhases', 'TraceTargets', 'Presets', 'Apps',
  'AddPresetApp', 'AddCustomApp', 'RemoveApp', 'AddPath', 'RemovePath', 'Events',
  'RunBandwidth', 'StartTroubleshoot', 'TroubleshootState', 'TroubleshootApps', 'SetTroubleshootRegions',
  'AppVersion', 'Edition',
  'GetAutostart', 'SetAutostart', 'AutostartAsk', 'AutostartAnswer', 'OpenURL', 'CopyText', 'AppDetails',
  'CopyAppDetails', 'UpdateStatus', 'InstallUpdate', 'DismissUpdate', 'CheckForUpdates', 'ExportReport',
  'Metrics', 'SetMetrics',
];

// Operations that this version of the agent answers with "not available yet": the page
// neither calls them nor shows their controls.
export const NOT_BUILT = [];

// Operations that may take longer (a speed test runs for minutes, a report waits for the
// save dialog and the browser that prints it, an update check takes up to 45 s); every
// other call that has no answer within CALL_TIMEOUT_MS counts as the agent not answering.
const LONG_RUNNING = ['RunBandwidth', 'ExportReport', 'CheckForUpdates'];
export const CALL_TIMEOUT_MS = 20000;

export function available(name) {
  return OPERATIONS.includes(name) && !NOT_BUILT.includes(name);
}

// The token from an address fragment such as "#token=9f2c…", or '' when there is none.
export function tokenFrom(hash) {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(String(hash || ''));
  return m ? m[1] : '';
}

// The token the desktop window hands the page before the page's scripts run (so it never
// sits in an address), taken once and removed; '' in a browser, where the address's
// fragment brings it.
export function shellToken(scope = globalThis) {
  const t = typeof scope.veloraShellToken === 'string' ? scope.veloraShellToken : '';
  delete scope.veloraShellToken;
  return /^[0-9a-f]+$/.test(t) ? t : '';
}

// An answer of the agent that reports a failure: the text is the one the page shows.
export class CallError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// The connection to one agent. fetchFn and the timers are the browser's unless a test
// hands in its own.
export function connect({ token, fetchFn = globalThis.fetch.bind(globalThis), timeoutMs = CALL_TIMEOUT_MS } = {}) {
  let online = true;
  const listeners = new Set();
  const setOnline = (v) => {
    if (v === online) return;
    online = v;
    for (const fn of listeners) fn(online);
  };

  async function call(name, args = []) {
    const abort = new AbortController();
    const timer = LONG_RUNNING.includes(name) ? null : setTimeout(() => abort.abort(), timeoutMs);
    let r;
    let body = null;
    try {
      r = await fetchFn('/api/' + name, {
        method: 'POST',
        headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        cache: 'no-store',
        signal: abort.signal,
      });
      try { body = await r.json(); } catch (e) { body = null; }
    } catch (e) {
      setOnline(false);
      throw new CallError(abort.signal.aborted ? 'the agent did not answer in time' : 'the agent is not answering', 0);
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
    setOnline(true);
    if (!r.ok) throw new CallError(body && typeof body.error === 'string' ? body.error : 'HTTP ' + r.status, r.status);
    return body ? body.result : null;
  }

  // The bound App: one method per operation that this agent has built.
  const app = {};
  for (const m of OPERATIONS) if (available(m)) app[m] = (...args) => call(m, args);

  return {
    app,
    call,
    get online() { return online; },
    // fn(online) runs whenever the agent stops or starts answering again.
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
  };
}
