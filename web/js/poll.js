// Keeps the page from piling calls onto a slow agent: one refresh of a kind at a time.

// Wraps fn (async) so that at most one run of it is in flight.
//   tick()    a timer's turn: starts a run unless one is in flight (then the next tick
//             comes soon enough); yields the run in flight.
//   request() someone asked for fresh figures (a click, the page becoming visible): starts a
//             run, or when one is in flight, one more run right after it, whose figures
//             reflect the request; requests made meanwhile share that one run.
// A failure of fn is fn's own to show; the wrapper only keeps the count right.
export function exclusive(fn) {
  let current = null;
  let queued = null;

  function start() {
    const run = (async () => {
      try {
        await fn();
      } catch (e) {
        // shown by fn, or nothing to show
      }
    })();
    current = run.then(() => {
      current = null;
    });
    return current;
  }

  return {
    tick() {
      return current || start();
    },
    request() {
      if (!current) return start();
      if (!queued) {
        queued = current.then(() => {
          queued = null;
          // A tick that slipped in between started after this request: it will do.
          return current || start();
        });
      }
      return queued;
    },
    get busy() {
      return current !== null;
    },
  };
}
