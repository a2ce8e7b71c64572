"""A private desktop session for the window's tests, screenshot and benchmark.

A virtual X display (Xvfb), a session bus of our own on a path socket (an abstract socket
does not cross into another network namespace), optionally a stand-in notification
service (python3-dbusmock's notification_daemon template), and velora-monitor started
inside a network namespace that holds nothing but loopback, so that it never measures
the real network. Needs root for the namespace. Runs with Debian's /usr/bin/python3.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

NOTIFY_BUS_NAME = 'org.freedesktop.Notifications'
NOTIFY_PATH = '/org/freedesktop/Notifications'
TITLE = 'Velora Monitor'
FATAL_TITLE = 'Velora Monitor — startup error'


def wait_for(pred, timeout, what, step=0.05):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f'timed out after {timeout}s waiting for {what}')


class XDisplay:
    """Xlib through ctypes: what the tests do that a window manager or a user would."""

    class _ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong),
                    ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                    ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]

    class _Event(ctypes.Union):
        pass

    _Event._fields_ = [('xclient', _ClientMessage), ('pad', ctypes.c_long * 24)]

    def __init__(self, name):
        self.x = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError(f'cannot open display {name}')

    def close_window(self, wid):
        """What a window manager sends when the user closes a window."""
        ev = self._Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = self.x.XInternAtom(self.dpy, b'WM_PROTOCOLS', 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = self.x.XInternAtom(self.dpy, b'WM_DELETE_WINDOW', 0)
        ev.xclient.l[1] = 0
        self.x.XSendEvent(self.dpy, wid, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.dpy)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x.XFlush(self.dpy)
        time.sleep(0.1)
        for press in (1, 0):
            self.xtst.XTestFakeButtonEvent(self.dpy, 1, press, 0)
            self.x.XFlush(self.dpy)
            time.sleep(0.05)

    def shut(self):
        self.x.XCloseDisplay(self.dpy)


class Session:
    def __init__(self, monitor, notifications=True):
        if os.geteuid() != 0:
            raise PermissionError('needs root for a private network namespace (unshare -n)')
        self.monitor = monitor
        self.tmp = tempfile.mkdtemp(prefix='velora-desktop-')
        self.procs = []
        self.agents = []
        self.env = dict(os.environ)
        for k in ('WAYLAND_DISPLAY', 'DBUS_SYSTEM_BUS_ADDRESS', 'VL_NOTIFY_TEST'):
            self.env.pop(k, None)
        run = os.path.join(self.tmp, 'run')
        os.mkdir(run, 0o700)
        home = os.path.join(self.tmp, 'home')
        os.mkdir(home)
        self.env.update(HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                        XDG_DATA_HOME=os.path.join(home, '.local/share'), NO_AT_BRIDGE='1',
                        GTK_A11Y='none', TMPDIR=self.tmp)
        self._start_x()
        self._start_bus()
        self.x = XDisplay(self.display)
        self.notifier = None
        if notifications:
            self._start_notifications()

    # ── the session ──────────────────────────────────────────────────────────────────

    def _start_x(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24',
                                 '-nolisten', 'tcp', '-noreset'], pass_fds=[w],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        num = b''
        while not num.endswith(b'\n'):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError('Xvfb did not start')
            num += chunk
        os.close(r)
        self.display = ':' + num.decode().strip()
        self.env['DISPLAY'] = self.display

    def _start_bus(self):
        sock = os.path.join(self.tmp, 'bus')
        self.bus_address = 'unix:path=' + sock
        bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile',
                                '--address=' + self.bus_address],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        wait_for(lambda: os.path.exists(sock), 10, 'the session bus')
        self.env['DBUS_SESSION_BUS_ADDRESS'] = self.bus_address

    def _start_notifications(self):
        import dbus
        svc = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--template',
                                'notification_daemon', '-p',
                                '{"capabilities": "body actions"}'],
                               env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.procs.append(svc)
        self.bus = dbus.bus.BusConnection(self.bus_address)
        wait_for(lambda: self.bus.name_has_owner(NOTIFY_BUS_NAME), 10,
                 'the stand-in notification service')
        self.notifier = dbus.Interface(self.bus.get_object(NOTIFY_BUS_NAME, NOTIFY_PATH),
                                       'org.freedesktop.DBus.Mock')

    def close(self):
        try:
            self.x.shut()
        except Exception:
            pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ── the agent ────────────────────────────────────────────────────────────────────

    def agent(self, *args, data='data', display=True, env=None, exe=None, beside=None):
        """velora-monitor (or exe) in a namespace with loopback alone; its data folder is
        data. beside (a process or its id): in that process's namespace instead, as a second
        launch on the same computer shares the running copy's loopback."""
        e = dict(self.env)
        e['VL_DATA_DIR'] = os.path.join(self.tmp, data)
        if not display:
            e.pop('DISPLAY', None)
        e.update(env or {})
        if beside is not None:
            pid = beside if isinstance(beside, int) else beside.pid
            cmd = ['nsenter', '-t', str(pid), '-n', '--', exe or self.monitor, *args]
        else:
            cmd = ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', '_',
                   exe or self.monitor, *args]
        p = subprocess.Popen(cmd, env=e, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
        self.procs.append(p)
        p.data = e['VL_DATA_DIR']
        self.agents.append(p)
        return p

    def stop_agents(self):
        """Ends every agent a test left running (SIGKILL after 10 s)."""
        for p in self.agents:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.agents = []

    @staticmethod
    def log(p):
        try:
            with open(os.path.join(p.data, 'agent.log'), encoding='utf-8', errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def wait_log(self, p, text, timeout=20):
        return wait_for(lambda: text in self.log(p), timeout, repr(text) + ' in the log')

    @staticmethod
    def stop(p, timeout=10):
        p.send_signal(signal.SIGTERM)
        return p.wait(timeout)

    # ── windows and pixels ───────────────────────────────────────────────────────────

    def windows(self, title=TITLE):
        """{id: (width, height, viewable)} of the top-level windows with that title."""
        out = subprocess.run(['xwininfo', '-root', '-children'], env=self.env,
                             capture_output=True, text=True).stdout
        found = {}
        for line in out.splitlines():
            line = line.strip()
            if not line.startswith('0x') or f'"{title}"' not in line.split(':')[0]:
                continue
            wid = int(line.split()[0], 16)
            info = subprocess.run(['xwininfo', '-id', hex(wid)], env=self.env,
                                  capture_output=True, text=True).stdout
            fields = {}
            for l in info.splitlines():
                if ':' in l:
                    k, v = l.split(':', 1)
                    fields[k.strip()] = v.strip()
            found[wid] = (int(fields.get('Width', 0)), int(fields.get('Height', 0)),
                          fields.get('Map State') == 'IsViewable')
        return found

    def main_window(self):
        """The dashboard's window (the toolkit's 1×1 leader windows share its title)."""
        big = {w: v for w, v in self.windows().items() if v[0] >= 200}
        return next(iter(big.items()), (None, None))

    def shown(self):
        wid, v = self.main_window()
        return wid is not None and v[2]

    def screenshot(self, path=None):
        """The whole display: (width, height, rgb bytes), also written to path as PNG."""
        raw = subprocess.run(['import', '-window', 'root', '-depth', '8', 'ppm:-'], env=self.env,
                             capture_output=True, check=True).stdout
        if path:
            subprocess.run(['convert', 'ppm:-', path], input=raw, check=True)
        # P6\n<w> <h>\n255\n<data>
        parts = raw.split(maxsplit=4)
        return int(parts[1]), int(parts[2]), parts[4]


# The dashboard's navigation, top to bottom, as the page draws it.
PAGES = ['overview', 'apps', 'hops', 'events', 'troubleshoot', 'settings', 'help']
NAV_FIRST_Y, NAV_STEP = 93, 37  # centre of the first button, distance between buttons


def pixel(shot, x, y):
    w, _, data = shot
    i = (y * w + x) * 3
    return data[i], data[i + 1], data[i + 2]


def active_page(shot, origin=(0, 0)):
    """The page the window shows, read from its pixels: the navigation button drawn
    active (its label in the accent colour), provided the page itself is drawn (its
    cards' colour fills much of the main area and the other buttons' labels are there).
    None when the window shows no dashboard."""
    ox, oy = origin
    accent_ys = []
    label = 0
    for y in range(oy + 70, oy + NAV_FIRST_Y + NAV_STEP * len(PAGES)):
        for x in range(ox + 14, ox + 176, 2):
            r, g, b = pixel(shot, x, y)
            if b > 200 and g > 150 and r < 130:
                accent_ys.append(y - oy)
            elif r > 190 and g > 190 and b > 190:
                label += 1
    # The page's two surfaces: the sidebar and cards (#1e293b), the main background
    # (#0f172a). A blank, white or half-drawn window has neither.
    def share(x0, x1, y0, y1, colours):
        hits = total = 0
        for y in range(oy + y0, oy + y1, 8):
            for x in range(ox + x0, ox + x1, 8):
                total += 1
                r, g, b = pixel(shot, x, y)
                hits += any(abs(r - c[0]) < 6 and abs(g - c[1]) < 6 and abs(b - c[2]) < 6
                            for c in colours)
        return hits / total
    sidebar = share(2, 186, 340, 600, [(30, 41, 59)])
    main = share(196, 995, 10, 690, [(30, 41, 59), (15, 23, 42)])
    if len(accent_ys) < 20 or label < 100 or sidebar < 0.9 or main < 0.6:
        return None
    mean = sum(accent_ys) / len(accent_ys)
    i = round((mean - NAV_FIRST_Y) / NAV_STEP)
    return PAGES[i] if 0 <= i < len(PAGES) else None


def nav_point(page, origin=(0, 0)):
    return origin[0] + 60, origin[1] + NAV_FIRST_Y + NAV_STEP * PAGES.index(page)
