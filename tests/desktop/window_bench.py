#!/usr/bin/python3
"""What the desktop window costs: velora-monitor with its window open on the Overview and
nobody touching it, under a virtual display, for a while (5 minutes unless a number of
minutes is given); the processor time of the agent and of every process it started
(WebKit's web and network processes) is sampled every second after a 15-second warm-up.
Needs root (the agent runs in a network namespace with loopback alone).

Prints {"name":"windowCpuPctOfOneCore","value":…} (all processes together), then the
agent's and WebKit's shares apart.

    window_bench.py MONITOR [MINUTES]
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session  # noqa: E402

TICK = os.sysconf('SC_CLK_TCK')


def ticks(pid):
    """utime + stime of one process, or None when it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            rest = f.read().rsplit(')', 1)[1].split()
        return int(rest[11]) + int(rest[12])
    except (OSError, IndexError):
        return None


def tree(root):
    """root and every process below it, with their names."""
    children = {}
    for d in os.listdir('/proc'):
        if not d.isdigit():
            continue
        try:
            with open(f'/proc/{d}/stat') as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index('(') + 1:text.rindex(')')]
        ppid = int(text.rsplit(')', 1)[1].split()[1])
        children.setdefault(ppid, []).append((int(d), name))
    found, todo = {root: 'velora-monitor'}, [root]
    while todo:
        for pid, name in children.get(todo.pop(), []):
            found[pid] = name
            todo.append(pid)
    return found


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print('window benchmark skipped: a private network namespace (unshare -n) needs root')
        return 0
    monitor = os.path.abspath(sys.argv[1])
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    s = session.Session(monitor, notifications=False)
    try:
        a = s.agent()
        s.wait_log(a, 'window: dashboard loaded', 30)
        session.wait_for(lambda: s.shown() and session.active_page(s.screenshot()) == 'overview',
                         20, 'the window on the Overview', step=0.3)
        time.sleep(15)
        first, last, names = {}, {}, {}
        start = time.monotonic()
        end = start + minutes * 60
        while True:
            for pid, name in tree(a.pid).items():
                t = ticks(pid)
                if t is None:
                    continue
                first.setdefault(pid, t)
                last[pid] = t
                names[pid] = name
            if time.monotonic() >= end:
                break
            time.sleep(1)
        elapsed = time.monotonic() - start
        used = {pid: (last[pid] - first[pid]) / TICK for pid in last}
        pct = lambda secs: round(100 * secs / elapsed, 2)  # noqa: E731
        agent = used.get(a.pid, 0)
        web = sum(v for p, v in used.items() if p != a.pid)
        for name, value in (('windowCpuPctOfOneCore', pct(agent + web)),
                            ('windowAgentCpuPct', pct(agent)),
                            ('windowWebKitCpuPct', pct(web))):
            print(json.dumps({'name': name, 'value': value, 'unit': '%',
                              'seconds': round(elapsed)}))
        by_name = {}
        for p, v in used.items():
            if p != a.pid:
                by_name[names[p]] = by_name.get(names[p], 0) + v
        for name, v in sorted(by_name.items()):
            print(json.dumps({'name': 'windowCpuPct:' + name, 'value': pct(v), 'unit': '%'}))
    finally:
        s.stop_agents()
        s.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
