#!/usr/bin/python3
"""The desktop edition under a virtual display and a private session bus: the window on
the Overview, notifications and their click, one running copy, the hidden start (no web
view), closing (the window's process ends a while later) and quitting, the restart into an
updated executable, the fatal dialog, the shell killed and restarted, Quit from the tray,
and the headless run without a display. Every agent runs in a network namespace with
loopback alone.

    desktop_test.py MONITOR [ARTIFACTS]
"""

import os
import shutil
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session  # noqa: E402
from session import wait_for  # noqa: E402

MONITOR = None
ARTIFACTS = None
S = None

SHELL_UP = 'shell: the desktop shell is connected'
# What maps a web view: the window's program and WebKit's own processes.
WEB_VIEW = ('velora-monitor-window', 'WebKitWebProcess', 'WebKitNetworkProcess')

NOTIFY_SUMMARY = 'Multiple applications are degraded.'
NOTIFY_BODY = 'Zoom, Teams and Slack are affected at once — this usually points at your network.'


def setUpModule():
    global S
    S = session.Session(MONITOR)


def tearDownModule():
    if S:
        S.close()


def pings(p):
    db = os.path.join(p.data, 'agent.db')
    con = sqlite3.connect(f'file:{db}?mode=ro', uri=True, timeout=5)
    try:
        return con.execute('SELECT count(*) FROM ping_raw').fetchone()[0]
    finally:
        con.close()


class Desktop(unittest.TestCase):
    def tearDown(self):
        S.stop_agents()

    def page_shown(self, want, timeout=45):
        """Waits until the window is up and its pixels show the page want. A window's
        process starts with its web view when the window is asked for: a loaded machine
        takes a while."""
        last = [None]

        def check():
            if not S.shown():
                return False
            last[0] = session.active_page(S.screenshot())
            return last[0] == want
        try:
            wait_for(check, timeout, f'the window on the {want} page', step=0.3)
        except AssertionError:
            if ARTIFACTS:
                S.screenshot(os.path.join(ARTIFACTS, f'desktop-not-{want}.png'))
            raise AssertionError(f'the window shows {last[0]!r}, not {want!r}')
        if ARTIFACTS:
            S.screenshot(os.path.join(ARTIFACTS, f'desktop-{want}.png'))

    def test_1_headless_without_a_display(self):
        a = S.agent(display=False)
        line = a.stdout.readline()
        self.assertTrue(line.startswith('dashboard: http://127.0.0.1:'), line)
        self.assertIn('#token=', line)
        S.wait_log(a, 'startup: begin')
        self.assertIn('main: starting without a window shell', S.log(a))
        self.assertEqual(S.windows(), {})
        self.assertEqual(S.stop(a), 0)
        self.assertTrue(S.log(a).rstrip().endswith('clean exit'))

    def test_2_window_notification_second_launch_close_and_quit(self):
        a = S.agent('-hidden', env={'VL_NOTIFY_TEST': '1', 'VL_WINDOW_LINGER_S': '3'})
        S.wait_log(a, SHELL_UP)
        # -hidden: up and serving, no window on the screen and no web view behind it; the
        # agent itself maps no desktop library.
        time.sleep(0.5)
        self.assertFalse(S.shown(), '-hidden showed the window')
        self.assertEqual(web_views(), [], '-hidden started a web view')
        self.assertEqual(desktop_libraries(a.pid), [])
        self.assertEqual(len(pids_named('velora-monitor-shell')), 1)
        self.assertIn('notify: the desktop\'s notification service (mock-notify 1.0) is ready',
                      S.log(a))

        # A second launch hands over to the first and ends; the first window comes up.
        b = S.agent(data='data', beside=a)
        self.assertEqual(b.wait(15), 0)
        self.assertIn('main: Velora Monitor is already running; handing this launch to it',
                      S.log(a))
        self.page_shown('overview')
        wid, (w, h, _) = S.main_window()
        self.assertEqual((w, h), (1000, 700))

        # Another page, so that the notification's click has something to change.
        S.x.click(*session.nav_point('help'))
        self.page_shown('help')

        # The test notification, 8 s after start, as the desktop's service receives it.
        def notified():
            for _, method, args in S.notifier.GetCalls():
                if method == 'Notify':
                    return args
            return None
        args = wait_for(notified, 20, 'the test notification')
        app_name, replaces, icon, summary, body, actions, hints, timeout = args
        self.assertEqual(str(app_name), 'Velora Monitor')
        self.assertEqual(str(summary), NOTIFY_SUMMARY)
        self.assertEqual(str(body), NOTIFY_BODY)
        self.assertIn('default', [str(x) for x in actions])
        self.assertEqual(str(hints.get('desktop-entry')), 'velora-monitor')
        self.assertIn('notify-test: returned', S.log(a))

        # Closing the window hides it; the agent goes on measuring, and the window's
        # process (with WebKit's) ends a while later.
        S.x.close_window(wid)
        wait_for(lambda: not S.shown(), 10, 'the window to close')
        before = pings(a)
        wait_for(lambda: pings(a) > before + 2, 10, 'pings stored with the window closed')
        self.assertIsNone(a.poll())
        wait_for(lambda: web_views() == [], 20, 'the web view to end after the window closed')

        # A click on the notification: the window forward, on the Overview.
        import dbus
        S.notifier.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us',
                              [dbus.UInt32(1), 'default'])
        self.page_shown('overview')
        self.assertIn('notify: opened from a notification', S.log(a))

        # Quit: the agent ends cleanly, and its shell and window with it.
        self.assertEqual(S.stop(a), 0)
        log = S.log(a)
        self.assertIn('shutdown: app is exiting', log)
        self.assertTrue(log.rstrip().endswith('clean exit'), log[-300:])
        wait_for(lambda: not S.windows(), 5, 'the windows to go')
        wait_for(lambda: not pids_named('velora-monitor-shell') and not web_views(), 10,
                 'the shell and the window to end with the agent')

    def test_3_restart_into_an_updated_executable(self):
        exe = os.path.join(S.tmp, 'velora-monitor')
        shutil.copy2(MONITOR, exe)
        for prog in ('velora-monitor-shell', 'velora-monitor-window'):
            shutil.copy2(os.path.join(os.path.dirname(MONITOR), prog), os.path.join(S.tmp, prog))
        self.addCleanup(lambda: [os.kill(p, 9) for p in pids_of(exe)])
        first = S.agent('-hidden', data='upgrade', exe=exe)
        S.wait_log(first, SHELL_UP)
        # An update replaces the executable on disk while the copy runs: a new file renamed
        # into place, with the older time the package recorded (copy2 keeps the build's).
        shutil.copy2(MONITOR, exe + '.new')
        os.utime(exe + '.new', (time.time() - 86400, time.time() - 86400))
        os.rename(exe + '.new', exe)
        second = S.agent(data='upgrade', exe=exe, beside=first)
        self.assertEqual(second.wait(15), 0)
        # The running copy starts the new file with --relaunch-wait and quits; the new one
        # waits for it, takes over the name and runs.
        self.assertEqual(first.wait(15), 0)
        log = S.log(first)
        self.assertRegex(log, r'upgrade detected on disk \(\d{4}-\d\d-\d\dT[^)]*\) — '
                              r'restarting into new binary')
        wait_for(lambda: S.log(first).count('main: starting the window shell') == 2, 15,
                 'the new copy to start')
        # The new copy is the running copy now: the next launch brings its window up.
        wait_for(lambda: S.log(first).count(SHELL_UP) == 2, 20, 'the new copy\'s shell')
        (pid,) = wait_for(lambda: alone(pids_of(exe)), 5, 'the new copy\'s process, alone')
        third = S.agent(data='upgrade', exe=exe, beside=pid)
        self.assertEqual(third.wait(15), 0)
        self.page_shown('overview')
        os.kill(pid, 15)
        wait_for(lambda: S.log(first).rstrip().endswith('clean exit') and not S.windows(),
                 15, 'the new copy to quit')

    def test_3b_a_relaunched_copy_waits_for_the_one_still_running(self):
        first = S.agent('-hidden', data='slowquit-old')
        S.wait_log(first, SHELL_UP)
        # The new copy of an upgrade while the old one has not quit yet: past its 2.5 s it
        # keeps waiting for the name instead of handing its launch to a copy on its way out.
        second = S.agent('-relaunch-wait', data='slowquit-new')
        time.sleep(4)
        self.assertIsNone(second.poll(), 'the new copy handed over to the old one and ended')
        # An old copy that stops answering on its way out (its loop has ended, its name is
        # still held) and then goes: the new copy's look at it fails, and it tries again.
        os.kill(first.pid, signal.SIGSTOP)
        time.sleep(1.5)
        os.kill(first.pid, signal.SIGKILL)
        first.wait(10)
        S.wait_log(second, 'main: starting the window shell', 30)
        self.assertNotIn('handing this launch to it', S.log(second))
        # Quit as soon as it has the name, before its window is up: the signal is not lost.
        self.assertEqual(S.stop(second), 0)

    def test_4_clipboard_and_the_installation_line(self):
        a = S.agent('-hidden', data='clipboard')
        S.wait_log(a, SHELL_UP)
        self.assertTrue(call(a, 'CopyText', 'Velora · → test'))
        self.assertEqual(clipboard(), 'Velora · → test')
        line = call(a, 'AppDetails')
        self.assertRegex(line, r'^Velora Monitor 0\.4\.7 · .+ \((x86_64|aarch64)\) · test server [A-Z]+$')
        self.assertTrue(call(a, 'CopyAppDetails'))
        self.assertEqual(clipboard(), line)

    def test_5_fatal_dialog_when_the_database_cannot_be_opened(self):
        data = os.path.join(S.tmp, 'broken')
        os.makedirs(os.path.join(data, 'agent.db'))  # a folder where the database should be
        a = S.agent(data='broken')
        wid = wait_for(lambda: next((w for w, v in S.windows(session.FATAL_TITLE).items()
                                     if v[2]), None), 20, 'the fatal dialog')
        self.assertIsNone(a.poll(), 'the process must wait for the dialog')
        self.assertIn('Could not open the local database: ', S.log(a))
        if ARTIFACTS:
            S.screenshot(os.path.join(ARTIFACTS, 'desktop-fatal.png'))
        S.x.close_window(wid)
        self.assertEqual(a.wait(10), 1)
        self.assertIn('store:', S.log(a))

    def test_6_the_shell_killed_leaves_the_agent_measuring(self):
        a = S.agent('-hidden', data='shellkill')
        S.wait_log(a, SHELL_UP)
        (shell,) = wait_for(lambda: alone(pids_named('velora-monitor-shell')), 5, 'the shell')
        os.kill(shell, signal.SIGKILL)
        S.wait_log(a, 'shell: the desktop shell ended (signal 9); the agent goes on')
        before = pings(a)
        wait_for(lambda: pings(a) > before + 2, 10, 'pings stored without a shell')
        self.assertIsNone(a.poll())
        # The next launch starts a shell again, with the window up.
        b = S.agent(data='shellkill', beside=a)
        self.assertEqual(b.wait(15), 0)
        wait_for(lambda: S.log(a).count(SHELL_UP) == 2, 20, 'a new shell')
        self.page_shown('overview')
        self.assertEqual(len(pids_named('velora-monitor-shell')), 1)

    def test_7_quit_from_the_tray_ends_both(self):
        a = S.agent('-hidden', data='trayquit')
        S.wait_log(a, SHELL_UP)
        (shell,) = wait_for(lambda: alone(pids_named('velora-monitor-shell')), 5, 'the shell')
        menu = wait_for(lambda: tray_menu(shell), 20, 'the tray\'s menu on the bus')
        menu.click('Quit and stop monitoring')
        self.assertEqual(a.wait(15), 0)
        self.assertTrue(S.log(a).rstrip().endswith('clean exit'))
        wait_for(lambda: not pids_named('velora-monitor-shell'), 10, 'the shell to end')


def call(p, method, *args):
    """One call of the page's API, made from inside the agent's namespace with the token
    of its ui.json."""
    import json
    import subprocess
    with open(os.path.join(p.data, 'ui.json')) as f:
        ui = json.load(f)
    code = ('import json, sys, urllib.request\n'
            'r = urllib.request.Request(sys.argv[1], data=sys.argv[3].encode(), method="POST",'
            ' headers={"Authorization": "Bearer " + sys.argv[2],'
            ' "Content-Type": "application/json"})\n'
            'print(urllib.request.urlopen(r, timeout=10).read().decode())')
    out = subprocess.run(['nsenter', '-t', str(p.pid), '-n', '/usr/bin/python3', '-c', code,
                          f'http://127.0.0.1:{ui["port"]}/api/{method}', ui['token'],
                          json.dumps(list(args))], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)['result']


def clipboard():
    """The text on the display's clipboard, read as another program would."""
    import subprocess
    code = ('import gi\ngi.require_version("Gtk", "3.0")\n'
            'from gi.repository import Gtk, Gdk\n'
            'print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "", end="")')
    return subprocess.run(['/usr/bin/python3', '-c', code], env=S.env, capture_output=True,
                          text=True, timeout=20).stdout


def pids_named(name):
    """The processes whose program file is called name."""
    found = []
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                if os.path.basename(os.readlink(f'/proc/{d}/exe')) == name:
                    found.append(int(d))
            except OSError:
                pass
    return found


def web_views():
    """The processes that map a web view for the window."""
    return [p for name in WEB_VIEW for p in pids_named(name)]


def desktop_libraries(pid):
    """The desktop libraries a process maps (GTK, GDK, WebKit, JavaScriptCore, ayatana,
    libnotify, X and Wayland clients)."""
    found = set()
    with open(f'/proc/{pid}/maps') as f:
        for line in f:
            lib = os.path.basename(line.split()[-1]) if '/' in line else ''
            if any(lib.startswith(p) for p in ('libgtk', 'libgdk-', 'libwebkit', 'libjavascriptcore',
                                                'libayatana', 'libnotify', 'libX11', 'libxcb',
                                                'libwayland-client')):
                found.add(lib)
    return sorted(found)


class TrayMenu:
    """The shell's tray menu as a tray host sees it over the session bus."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, name, path

    def click(self, label):
        import dbus
        menu = dbus.Interface(self.bus.get_object(self.name, self.path), 'com.canonical.dbusmenu')
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature='s'))
        for child in children:
            cid, props, _ = child
            if str(props.get('label', '')) == label:
                menu.Event(cid, 'clicked', dbus.Int32(0), dbus.UInt32(0), timeout=20)
                return
        raise AssertionError(f'no menu entry {label!r}')


def tray_menu(pid):
    """The menu of the tray item that process pid put on the session bus, or None."""
    import dbus
    bus = S.bus
    daemon = dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                            'org.freedesktop.DBus')
    for name in daemon.ListNames():
        if not str(name).startswith(':'):
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) != pid:
                continue
            item = dbus.Interface(bus.get_object(name, '/org/ayatana/NotificationItem/velora_monitor'),
                                  'org.freedesktop.DBus.Properties')
            return TrayMenu(bus, name, str(item.Get('org.kde.StatusNotifierItem', 'Menu')))
        except dbus.exceptions.DBusException:
            continue
    return None


def alone(pids):
    """pids when it holds one process, else None: a child forked to start a program runs
    the same program file until its exec, and waiting for one process waits that out."""
    return pids if len(pids) == 1 else None


def pids_of(exe):
    """The processes running exe."""
    found = []
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                if os.readlink(f'/proc/{d}/exe') == exe:
                    found.append(int(d))
            except OSError:
                pass
    return found


if __name__ == '__main__':
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    MONITOR = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        ARTIFACTS = sys.argv[2]
        os.makedirs(ARTIFACTS, exist_ok=True)
    if os.geteuid() != 0:
        print('desktop tests skipped: a private network namespace (unshare -n) needs root')
        sys.exit(77)
    for tool in ('Xvfb', 'dbus-daemon', 'xwininfo', 'import', 'unshare'):
        if not shutil.which(tool):
            print(f'{tool} is missing: run scripts/setup', file=sys.stderr)
            sys.exit(1)
    prog = unittest.main(argv=[sys.argv[0], '-v'], exit=False)
    sys.exit(0 if prog.result.wasSuccessful() else 1)
