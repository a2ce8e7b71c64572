#!/usr/bin/python3
"""What the desktop costs, under a virtual display. First started hidden, as at log-in: the
memory of the agent and every process it started (its shell), counted three ways, and
whether any web view runs. Then with its window open on the Overview and nobody touching
it, for a while (5 minutes unless a number of minutes is given): the same memory, and the
processor time of the agent and of every process it started (the shell, the window and
WebKit's web and network processes), sampled every second after a 15-second warm-up. Last,
the window closed: the web views left a minute later. Needs root (the agent runs in a
network namespace with loopback alone).

Prints {"name":"windowHiddenPssMB","value":…} and the resident and private figures beside
it, {"name":"windowHiddenWebViews","value":…}, the same "windowOpen…" figures,
{"name":"windowCpuPctOfOneCore","value":…} (all processes together), then the agent's and
WebKit's shares apart, and {"name":"windowWebViewsLeftAfterClose","value":…}.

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


# What maps a web view: the window's program and WebKit's own processes.
WEB_VIEW = ('velora-monitor-window', 'WebKitWebProcess', 'WebKitNetworkProcess')


def memory(pid):
    """(resident, Pss, private) of one process in MB, or None when it is gone."""
    out = {'Rss:': 0.0, 'Pss:': 0.0, 'Private_Dirty:': 0.0}
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in out:
                    out[parts[0]] = int(parts[1]) / 1024
    except OSError:
        return None
    return out['Rss:'], out['Pss:'], out['Private_Dirty:']


def program(pid):
    """The file name of a process's program (comm cuts names at 15 characters)."""
    try:
        return os.path.basename(os.readlink(f'/proc/{pid}/exe'))
    except OSError:
        return None


def product(root):
    """{pid: program} of the agent, every process below it, and every web view (WebKit may
    start its processes through a helper that leaves them to init)."""
    procs = {pid: program(pid) or name for pid, name in tree(root).items()}
    for d in os.listdir('/proc'):
        if d.isdigit() and program(d) in WEB_VIEW:
            procs[int(d)] = program(d)
    return procs


def web_views(root):
    return sum(1 for name in product(root).values() if name in WEB_VIEW)


def report_memory(prefix, root):
    """Prints the product's memory (the agent and every process below it) and how many
    web views run; the per-process figures come first."""
    procs = product(root)
    total = [0.0, 0.0, 0.0]
    for pid, name in sorted(procs.items()):
        m = memory(pid)
        if m is None:
            continue
        total = [a + b for a, b in zip(total, m)]
        print(json.dumps({'name': f'{prefix}PssMB:{name}', 'value': round(m[1], 1), 'unit': 'MB'}))
    for label, value in zip(('RssMB', 'PssMB', 'PrivateMB'), total):
        print(json.dumps({'name': prefix + label, 'value': round(value, 1), 'unit': 'MB'}))
    print(json.dumps({'name': prefix + 'WebViews', 'value': web_views(root)}))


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
        # Hidden, as at log-in: the agent and its shell, no window and no web view.
        a = s.agent('-hidden')
        s.wait_log(a, 'shell: the desktop shell is connected', 30)
        time.sleep(20)
        report_memory('windowHidden', a.pid)

        # A second launch shows the window, on the Overview.
        b = s.agent(beside=a)
        b.wait(20)
        s.wait_log(a, 'window: dashboard loaded', 60)
        session.wait_for(lambda: s.shown() and session.active_page(s.screenshot()) == 'overview',
                         30, 'the window on the Overview', step=0.3)
        time.sleep(15)
        report_memory('windowOpen', a.pid)
        first, last, names = {}, {}, {}
        start = time.monotonic()
        end = start + minutes * 60
        while True:
            for pid, name in product(a.pid).items():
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

        # Closed: the window's process and WebKit's end a while later (30 s unless told).
        wid, _ = s.main_window()
        if wid is not None:
            s.x.close_window(wid)
            session.wait_for(lambda: not s.shown(), 10, 'the window to close')
            time.sleep(60)
            left = web_views(a.pid)
            print(json.dumps({'name': 'windowWebViewsLeftAfterClose', 'value': left,
                              'seconds': 60}))
    finally:
        s.stop_agents()
        s.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
