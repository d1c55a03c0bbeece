"""The desktops students use, for real: GNOME Shell with its AppIndicator extension, Plasma's system
tray applet and XFCE's panel, each on an Xvfb display of its own with a private session bus whose
activatable services are only those that desktop needs.

The bus listens on a path socket (the program runs in the student's network namespace, where abstract
sockets of the host's namespace are out of sight). Services the bus starts get its activation
environment, not the caller's: the display, the desktop's name and the shell's home go there before
anything is started.

Needs Debian's /usr/bin/python3 with python3-dbus; the shells' packages come from scripts/setup.sh.
"""

import os
import re
import shutil
import subprocess
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICES = "/usr/share/dbus-1/services"

# scripts/setup.sh may install the shells' packages in the background: its pid, exit status and log.
PACKAGES_STATE = "/var/tmp/zepa-shell-packages"


def installed(*programs):
    """The programs of these that are missing, once an install of the shells' packages under way has
    ended; an install that failed is a failure, not a reason to skip."""
    def ended():
        try:
            with open(PACKAGES_STATE + ".pid") as f:
                return not harness._pid_alive(int(f.read()))
        except (OSError, ValueError):
            return True
    harness.wait_for(ended, timeout=600, interval=2, what="the shells' packages to install")
    missing = [p for p in programs if not (shutil.which(p) or os.path.exists(p))]
    try:
        with open(PACKAGES_STATE + ".rc") as f:
            status = f.read().strip()
    except OSError:
        status = "0"
    if missing and status != "0":
        raise AssertionError(f"the shells' packages did not install (exit {status}), see {PACKAGES_STATE}.log")
    return missing


class ShellDesktop(harness.Desktop):
    """A desktop shell on Xvfb. Subclasses name the shell's XDG_CURRENT_DESKTOP, the bus services it may
    activate, and start the shell in start_shell()."""

    name = None
    services = ()
    # Whether the shell's notification server runs before its tray comes (see come()).
    notifications_before_tray = False
    extra_activation = []

    def __init__(self, size="1280x800", late=False):
        """late: the shell's tray comes only with come(), after the program has started, as a session's
        autostart programs may start before its panel."""
        # Desktop.__init__ starts the display and the bus, which env() already describes.
        super().__init__(size=size, tray=False)
        subprocess.run(["dbus-update-activation-environment", "DISPLAY", "XDG_CURRENT_DESKTOP", "HOME",
                        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                        "LIBGL_ALWAYS_SOFTWARE", "QT_QUICK_BACKEND", "LANG"] + self.extra_activation,
                       env=self.env(), check=True, capture_output=True, timeout=30)
        self.late = late
        if late:
            self._failing(self.start_without_tray)
        else:
            self.come()

    def come(self):
        """Starts the shell's tray and waits for its host to register."""
        def start():
            if self.late:
                self.start_tray()
            else:
                self.start_shell()
            harness.wait_for(self.host_registered, timeout=90, interval=0.1,
                             what="the shell's status-notifier host")
        self._failing(start)

    def start_without_tray(self):
        """What of the shell comes before its tray; nothing where the tray is the shell."""

    def start_tray(self):
        self.start_shell()

    def registered_items(self):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                                 "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                                 "string:RegisteredStatusNotifierItems"],
                                env=self.env(), capture_output=True, text=True, timeout=10)
        return re.findall(r'string "([^"]+)"', result.stdout)

    def _failing(self, step):
        try:
            step()
        except (AssertionError, TimeoutError) as error:
            logs = "".join(f"\n--- {n}:\n{self.log(n[:-4])[-2000:]}" for n in sorted(os.listdir(self.dir))
                           if n.endswith(".log"))
            self.screenshot(os.path.join(harness.ARTIFACTS, f"{type(self).__name__}-start.png"))
            self.close()
            raise AssertionError(f"{self.name} did not come up: {error}{logs}") from None

    def env(self, bus=True):
        env = super().env(bus=bus)
        root = os.path.join(self.dir, "shell")
        env.update({
            "HOME": os.path.join(root, "home"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_RUNTIME_DIR": self.runtime if getattr(self, "runtime", None) else os.path.join(root, "runtime"),
            "XDG_CURRENT_DESKTOP": self.name,
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "QT_QUICK_BACKEND": "software",
            "LANG": "de_DE.UTF-8",
        })
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(env[key], exist_ok=True)
        return env

    def _start_bus(self):
        socket_path = os.path.join(self.dir, "bus")
        services = os.path.join(self.dir, "services")
        os.makedirs(services)
        for service in ("org.a11y.Bus.service",) + tuple(self.services):
            shutil.copy(os.path.join(SERVICES, service), services)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(harness._SESSION_BUS_CONFIG.format(path=socket_path, services=services))
        self._spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"], "dbus",
                    env=self.env(bus=False))
        harness.wait_for(lambda: os.path.exists(socket_path), what="the session bus")
        return f"unix:path={socket_path}"

    def start_shell(self):
        raise NotImplementedError

    def owner(self, name):
        """Whether a name has an owner on the desktop's bus."""
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                                env=self.env(), capture_output=True, text=True, timeout=10)
        return "boolean true" in result.stdout

    def host_registered(self):
        # The watcher may be busy starting the rest of its process for a while: ask again then.
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                                 "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                                 "string:IsStatusNotifierHostRegistered"],
                                env=self.env(), capture_output=True, text=True, timeout=10)
        return "boolean true" in result.stdout

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def click(self, x, y, button=1, repeat=1):
        # xdotool's synchronous move waits some 15 s for a motion when the pointer is there already.
        here = re.match(r"x:(\d+) y:(\d+)", self.xdotool("getmouselocation"))
        if here and (int(here.group(1)), int(here.group(2))) == (x, y):
            self.xdotool("click", "--repeat", str(repeat), "--delay", "80", str(button))
        else:
            super().click(x, y, button=button, repeat=repeat)

    # --- what the shell does differently

    # Whether a submenu opens beside its menu (else in it, as GNOME's do).
    submenu_beside = True

    # The sizes in which the shell may draw the item's picture.
    icon_sizes = (16, 22, 24)

    # The process whose window or stage shows notifications (a name as in /proc/PID/comm).
    notification_server = None

    def open_menu(self, x, y):
        """Opens the item's menu as a student does on this desktop: a right click on the icon."""
        self.click(x, y, button=3)

    def notification(self, title):
        """lines() once a notification with this title shows."""
        return self.wait_lines(title)

    def leave_notifications(self):
        """Closes what notification() opened to see them."""

    def click_notification(self, lines):
        """Clicks the notification whose text lines() read, where its click does what it offers."""
        x, y, w, h = find_line(lines, "RZText")
        self.click(x + w // 2, y + h // 2)

    def show_notifications(self):
        """Brings the notification popups into sight where the shell puts them off screen."""

    def place(self, window):
        """geometry() of a window, or None when it went meanwhile (a popup that timed out)."""
        try:
            return self.geometry(window)
        except AttributeError:
            return None

    # --- the screen

    def shot(self, name="shot"):
        return self.screenshot(os.path.join(self.dir, f"{name}-{time.monotonic_ns()}.png"))

    # A picture of the desktop without the program: lines() reads only what differs from it.
    baseline = None

    def lines(self, shot=None, area=None):
        """The lines of text tesseract reads on the screen (see read_lines), in screen pixels. Only the
        part that differs from the baseline is read (the whole screen takes tesseract seconds), or
        the area given."""
        shot = self.last_shot = shot or self.shot("ocr")
        if area:
            return read_lines(shot, area)
        box = changed_box(self.baseline, shot) if self.baseline else None
        if self.baseline and not box:
            return []
        return read_lines(shot, box)

    def wait_lines(self, *texts, timeout=30, loose=False, area=None):
        """lines() once every text in texts is a whole line of them (or begins one, when loose), and
        stands where it stood in the reading before (menus and banners slide in). area may be a
        function that gives it anew for each reading."""
        seen, before = [], []

        def look():
            self.show_notifications()
            found = self.lines(area=area() if callable(area) else area)
            seen[:] = [t for t, _ in found]
            if not all(has_line(found, text, loose) for text in texts):
                return None
            boxes = [find_line(found, text, loose) for text in texts]
            settled = boxes == before
            before[:] = boxes
            return found if settled else None
        try:
            return harness.wait_for(look, timeout=timeout, interval=0.1, what=f"the lines {texts} on the screen")
        except TimeoutError as error:
            raise AssertionError(f"{error}; read last: {seen}") from None


def read_lines(shot, box=None, scale=3):
    """The lines of text tesseract reads in a screenshot or a part of it (x, y, w, h):
    [(text, [(word, (x, y, w, h))])], boxes in the screenshot's pixels."""
    big = shot + ".big.png"
    crop = ["-crop", "{2}x{3}+{0}+{1}".format(*box), "+repage"] if box else []
    subprocess.run(["convert", shot, *crop, "-resize", f"{scale * 100}%", "-colorspace", "Gray", big],
                   check=True, capture_output=True, timeout=30)
    # One thread: the machine's other core belongs to the program and the shell.
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    tsv = subprocess.run(["tesseract", big, "-", "-l", "deu", "tsv"], capture_output=True, text=True,
                         timeout=60, env=env).stdout
    left, top = (box[0], box[1]) if box else (0, 0)
    os.unlink(big)
    lines = {}
    for row in tsv.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) < 12 or not cells[11].strip():
            continue
        x, y, w, h = (int(c) // scale for c in cells[6:10])
        x, y = x + left, y + top
        lines.setdefault(tuple(cells[1:5]), []).append((cells[11].strip(), (x, y, w, h)))
    # A menu and its submenu side by side come as one line: a wide gap between words splits it.
    found = []
    for words in lines.values():
        height = max(b[3] for _, b in words)
        segment = [words[0]]
        for word in words[1:]:
            last = segment[-1][1]
            if word[1][0] - (last[0] + last[2]) > max(20, 2 * height):
                found.append(segment)
                segment = []
            segment.append(word)
        found.append(segment)
    return [(" ".join(t for t, _ in words), words) for words in found]


def _span(words, wanted, loose=False):
    """The box of wanted (a list of words) in a line's words, when the rest of the line is at most what
    tesseract makes of a mark or an icon: a few characters in front, one or two behind (an arrow). A
    loose match takes anything behind (a notification's title with its time)."""
    texts = [t.casefold() for t, _ in words]
    wanted = [w.casefold() for w in wanted]
    for i in range(len(texts) - len(wanted) + 1):
        if texts[i:i + len(wanted)] != wanted:
            continue
        before, after = texts[:i], texts[i + len(wanted):]
        if all(len(t) <= 3 for t in before) and (loose or all(len(t) <= 2 for t in after)):
            boxes = [b for _, b in words[i:i + len(wanted)]]
            x0, y0 = min(b[0] for b in boxes), min(b[1] for b in boxes)
            x1, y1 = max(b[0] + b[2] for b in boxes), max(b[1] + b[3] for b in boxes)
            return x0, y0, x1 - x0, y1 - y0
    return None


def has_line(lines, text, loose=False):
    return any(_span(words, text.split(), loose) for _, words in lines)


def find_line(lines, text, loose=False):
    """The box of text where it is a line of its own (or begins one, when loose)."""
    for _, words in lines:
        box = _span(words, text.split(), loose)
        if box:
            return box
    raise AssertionError(f"no line {text!r} among {[t for t, _ in lines]}")


def gray(shot, box):
    """The 8-bit gray values of a part of a screenshot, row by row."""
    x, y, w, h = box
    data = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                           "-depth", "8", "gray:-"], check=True, capture_output=True, timeout=30).stdout
    return [data[r * w:(r + 1) * w] for r in range(h)]


def ink(shot, box):
    """How many pixels of a part of a screenshot stand out from its background (its commonest gray)."""
    rows = gray(shot, box)
    counts = {}
    for row in rows:
        for v in row:
            counts[v] = counts.get(v, 0) + 1
    background = max(counts, key=counts.get)
    return sum(1 for row in rows for v in row if abs(v - background) > 60)


def radio_marks(shot, lines, labels):
    """The ink in front of each radio item's caption: the chosen one has the most."""
    marks = {}
    for label in labels:
        x, y, w, h = find_line(lines, label)
        marks[label] = ink(shot, (max(0, x - 26), max(0, y - 4), 23, h + 8))
    return marks


def changed_box(before, after, box=None, margin=8):
    """The bounding box of what differs between two screenshots (within box), with a margin, or None."""
    crop = ["-crop", "{2}x{3}+{0}+{1}".format(*box), "+repage"] if box else []
    out = subprocess.run(["convert", before, after, *crop, "-compose", "difference", "-composite",
                          "-colorspace", "Gray", "-threshold", "15%", "-format", "%@", "info:"],
                         capture_output=True, text=True, timeout=30).stdout
    found = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", out.strip())
    if not found:
        return None
    w, h, x, y = map(int, found.groups())
    if w * h < 20:
        return None
    x, y = x + (box[0] if box else 0), y + (box[1] if box else 0)
    size = subprocess.run(["identify", "-format", "%w %h", after], capture_output=True, text=True,
                          timeout=30).stdout.split()
    width, height = int(size[0]), int(size[1])
    x0, y0 = max(0, x - margin), max(0, y - margin)
    return x0, y0, min(width, x + w + margin) - x0, min(height, y + h + margin) - y0


def item_picture(desktop, size, background, path):
    """The picture the program's status-notifier item offers, at size, on the tray's background: what
    the shell should show."""
    import dbus  # Debian's python3-dbus, as /usr/bin/python3 runs the tests
    bus = dbus.bus.BusConnection(desktop.bus_address)
    try:
        watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", introspect=False)
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface="org.freedesktop.DBus.Properties")
        if not items:
            return None
        # "service/path", or the service alone (GNOME's extension) for the usual path.
        service, _, item_path = str(items[0]).partition("/")
        item = bus.get_object(service, "/" + (item_path or "StatusNotifierItem"), introspect=False)
        pixmaps = item.Get("org.kde.StatusNotifierItem", "IconPixmap", dbus_interface="org.freedesktop.DBus.Properties")
    finally:
        bus.close()
    w, h, data = min(pixmaps, key=lambda p: (int(p[0]) < size, abs(int(p[0]) - size)))
    argb = bytes(data)
    rgba = bytearray(len(argb))
    rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = argb[1::4], argb[2::4], argb[3::4], argb[0::4]
    subprocess.run(["convert", "-size", f"{int(w)}x{int(h)}", "-depth", "8", "rgba:-", "-resize", f"{size}x{size}",
                    "-background", background, "-flatten", path], input=bytes(rgba), check=True,
                   capture_output=True, timeout=30)
    return path


def find_picture(shot, picture, area):
    """Where picture is in a part of a screenshot: (dissimilarity from 0 to 1, x, y) of the best match."""
    x, y, w, h = area
    part = shot + ".part.png"
    subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", part], check=True, capture_output=True,
                   timeout=30)
    out = subprocess.run(["compare", "-metric", "RMSE", "-subimage-search", "-dissimilarity-threshold", "1",
                          part, picture, "null:"], capture_output=True, text=True, timeout=60).stderr
    os.unlink(part)
    found = re.search(r"\(([\d.e-]+)\) @ (\d+),(\d+)", out)
    if not found:
        return None
    return float(found.group(1)), x + int(found.group(2)), y + int(found.group(3))


def pixel(shot, x, y):
    """The colour of one pixel of a screenshot, as ImageMagick names it (e.g. "srgb(79,109,138)")."""
    return subprocess.run(["convert", f"{shot}[1x1+{x}+{y}]", "-format", "%[pixel:p{0,0}]", "info:"],
                          capture_output=True, text=True, timeout=30).stdout.strip()


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class XfceDesktop(ShellDesktop):
    """XFCE 4.18's panel with its status tray plugin (the watcher and the host), and xfce4-notifyd."""

    name = "XFCE"
    services = ("org.xfce.Xfconf.service", "org.xfce.xfce4-notifyd.Notifications.service")
    notification_server = "xfce4-notifyd"
    # The status tray at the panel's start; notifications come at the screen's right end.
    tray_area = (0, 0, 400, 33)

    def notification(self, title):
        # Read in xfce4-notifyd's own windows alone: reading the whole changed part of the screen twice
        # can take longer on a busy machine than the notification's ten seconds. Looked up at each
        # reading, as a new popup may come below one that is still fading.
        def popups():
            places = [p for p in map(self.place, self.windows(klass="Xfce4-notifyd")) if p and p[2] > 100]
            if not places:
                return (0, 0, 1, 1)
            left, top = min(p[0] for p in places), min(p[1] for p in places)
            right, bottom = max(p[0] + p[2] for p in places), max(p[1] + p[3] for p in places)
            return (left, top, right - left, bottom - top)
        # The notice's notification carries the button that its click needs.
        texts = (title, "Mitteilung lesen") if title == "RZText" else (title,)
        return self.wait_lines(*texts, area=popups)

    def click_notification(self, lines):
        # xfce4-notifyd shows the click's action as a button; a click on the body only closes it.
        x, y, w, h = find_line(lines, "Mitteilung lesen")
        self.click(x + w // 2, y + h // 2)

    PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

    def start_shell(self):
        channels = os.path.join(self.env()["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels, exist_ok=True)
        with open(os.path.join(channels, "xfce4-panel.xml"), "w") as f:
            f.write(self.PANEL)
        self._spawn(["xfce4-panel", "--disable-wm-check"], "panel")
        harness.wait_for(lambda: self.owner("org.kde.StatusNotifierWatcher"), timeout=60,
                         what="the panel's status tray")


class PlasmaDesktop(ShellDesktop):
    """Plasma 5.27's system tray applet on its own (plasmawindowed), with kded5's status-notifier
    watcher; the applet brings Plasma's notification server."""

    name = "KDE"
    services = ("org.kde.kded5.service",)
    extra_activation = ["KDE_FULL_SESSION", "KDE_SESSION_VERSION"]
    notification_server = "plasmawindowed"
    # The applet's window, below where a notification's popup peeks in.
    tray_area = (0, 14, 160, 146)

    def show_notifications(self):
        # Without the full shell the popups go where its panel would be, partly off screen.
        for window in self.windows():
            place = self.place(window)
            if not place:
                continue
            x, y, w, h = place
            if (x < 0 or y < 0) and w > 100 and h > 30:
                self.xdotool("windowmove", "--sync", str(window), "400", "200")

    def env(self, bus=True):
        env = super().env(bus=bus)
        env.update({"KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5"})
        return env

    def start_shell(self):
        self._spawn(["kded5"], "kded5")
        harness.wait_for(lambda: self.owner("org.kde.StatusNotifierWatcher"), timeout=60,
                         what="kded5's status-notifier watcher")
        self._spawn(["plasmawindowed", "org.kde.plasma.systemtray"], "plasma")
        harness.wait_for(lambda: self.owner("org.freedesktop.Notifications"), timeout=90,
                         what="the tray applet's notification server")


class GnomeDesktop(ShellDesktop):
    """GNOME Shell 43 on X11 with the AppIndicator extension; logind is a stand-in on a private
    system bus, without which the shell stops at its start."""

    name = "GNOME"
    services = ("ca.desrt.dconf.service", "org.gnome.Shell.Notifications.service")
    extra_activation = ["XDG_SESSION_TYPE"]
    # The shell's notification service, a gjs program that hands them to the shell.
    notification_server = "gjs"
    # The top bar's right end (the clock in the middle changes by itself).
    tray_area = (900, 0, 330, 32)

    submenu_beside = False

    def open_menu(self, x, y):
        self.click(x, y, button=1)

    def key(self, *keys, window=None):
        # The window manager gives the focus on a click (it refuses requests without a time).
        if window:
            x, y, w, h = self.geometry(window)
            self.click(x + w // 2, y + h // 2)
        self.xdotool("key", *keys)

    def notification(self, title):
        # A banner goes after four seconds; the list below the clock keeps it until it is clicked.
        self.click(640, 16)
        return self.wait_lines(title, loose=True)

    def click_notification(self, lines):
        x, y, w, h = find_line(lines, "RZText", loose=True)
        self.click(x + w // 2, y + h // 2)

    def leave_notifications(self):
        self.key("Escape")

    def env(self, bus=True):
        env = super().env(bus=bus)
        env["XDG_SESSION_TYPE"] = "x11"
        if getattr(self, "logind", None):
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.logind.address
        return env

    EXTENSIONS = "['ubuntu-appindicators@ubuntu.com']"
    # The shell's notifications run before its AppIndicator extension is enabled.
    notifications_before_tray = True

    def start_without_tray(self):
        # GNOME as Debian installs it: the AppIndicator extension is not enabled.
        self.start_shell(extensions="[]")

    def start_tray(self):
        subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions", self.EXTENSIONS],
                       env=self.env(), check=True, capture_output=True, timeout=30)
        harness.wait_for(lambda: self.owner("org.kde.StatusNotifierWatcher"), timeout=120,
                         what="the shell's AppIndicator extension")

    def start_shell(self, extensions=EXTENSIONS):
        self.logind = harness.LogindMock()
        # Into dconf in the shell's own home, before the shell reads it.
        subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions", extensions],
                       env=self.env(), check=True, capture_output=True, timeout=30)
        # The warning that the screen lock needs GDM comes once per user: as if it had come.
        shell_data = os.path.join(self.env()["XDG_DATA_HOME"], "gnome-shell")
        os.makedirs(shell_data, exist_ok=True)
        open(os.path.join(shell_data, "lock-warning-shown"), "w").close()
        self._spawn(["gnome-shell", "--x11", "--replace"], "shell")
        if extensions == self.EXTENSIONS:
            harness.wait_for(lambda: self.owner("org.kde.StatusNotifierWatcher"), timeout=120,
                             what="the shell's AppIndicator extension")
        else:
            harness.wait_for(lambda: self.owner("org.gnome.Shell"), timeout=120, what="the shell")
        # Run as root, the shell greets with a warning that stays while nobody moves the pointer and
        # holds back every later notification: clicked away first.
        banners = (300, 25, 680, 100)
        greeting = "Als privilegierter Benutzer angemeldet"
        lines = harness.wait_for(lambda: has_line(found := read_lines(self.shot("banner"), banners), greeting)
                                 and found, timeout=60, what="the shell's greeting")
        x, y, w, h = find_line(lines, greeting)
        self.click(x + w // 2, y + h // 2)
        harness.wait_for(lambda: not has_line(read_lines(self.shot("banner"), banners), greeting), timeout=30,
                         what="the shell's greeting to go")
        # The shell starts in its overview; the desktop is behind it.
        self.xdotool("key", "Escape")

    def close(self):
        super().close()
        if getattr(self, "logind", None):
            self.logind.close()


def watcher_delay(record):
    """Seconds from the host's registration (the watcher's name taken where the host comes with it, a
    host's registration call, or the watcher's signal of one, the latest of these) to the program's
    registration of its item, read from dbus-monitor's record."""
    host = item = None
    with open(record, errors="replace") as f:
        for line in f:
            stamp = re.search(r"time=(\d+\.\d+)", line)
            if not stamp:
                continue
            t = float(stamp.group(1))
            if item is None and ("member=NameOwnerChanged" in line or "member=RegisterStatusNotifierHost" in line
                                 or "member=StatusNotifierHostRegistered" in line):
                host = t
            elif "member=RegisterStatusNotifierItem" in line and host is not None:
                item = t
                break
    if host is None or item is None:
        raise AssertionError(f"no host and item registration in the bus's record: {open(record).read()[-2000:]}")
    return item - host


# --- the scenario every desktop runs ------------------------------------------------------------

NOTICE = " RZTEXT Wartung: Freitag ab 18 Uhr ist das Netz zwei Stunden aus.\nGrüße, Ihr Rechenzentrum"
RADIO = ["Nichts", "Logout vom ZEPA", "Computer neustarten", "Computer runterfahren"]


def install_program_files(desktop):
    """The program's icon and desktop entry where the shell looks, as its package puts them."""
    data = desktop.env()["XDG_DATA_HOME"]
    source = os.path.dirname(os.path.dirname(HERE))
    os.makedirs(os.path.join(data, "applications"), exist_ok=True)
    shutil.copy(os.path.join(source, "packaging", "zepa-monitor.desktop"), os.path.join(data, "applications"))
    scalable = os.path.join(data, "icons", "hicolor", "scalable", "apps")
    os.makedirs(scalable, exist_ok=True)
    shutil.copy(os.path.join(source, "packaging", "zepa-monitor.svg"), scalable)
    icons = os.path.join(harness.BUILD, "icons")
    for size in os.listdir(icons) if os.path.isdir(icons) else []:
        target = os.path.join(data, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(target, exist_ok=True)
        shutil.copy(os.path.join(icons, size, "zepa-monitor.png"), target)


class ShellScenario:
    """Mixed into a unittest.TestCase with desktop_class and needs (the programs the desktop runs):
    the program in the simulated campus on the real desktop, read from the desktop's own rendering."""

    desktop_class = None
    needs = ()

    def center(self, box):
        x, y, w, h = box
        return x + w // 2, y + h // 2

    def click_line(self, lines, text):
        self.desktop.click(*self.center(find_line(lines, text)))

    def keep(self, name):
        """A screenshot into the test's artifacts (the guide's pictures come from these)."""
        return self.desktop.screenshot(os.path.join(self.artifacts, name))

    def keep_logs(self, program):
        """The shell's and the program's output beside the pictures, for a failure's reader."""
        for name in os.listdir(self.desktop.dir):
            if name.endswith(".log"):
                shutil.copy(os.path.join(self.desktop.dir, name), self.artifacts)
        with open(os.path.join(self.artifacts, "program.log"), "w") as f:
            f.write(program.output())

    def radio_chosen(self, lines, shot):
        marks = radio_marks(shot, lines, RADIO)
        ranked = sorted(marks, key=marks.get, reverse=True)
        self.assertGreater(marks[ranked[0]], marks[ranked[1]] * 1.3 + 5, marks)
        return ranked[0]

    def close_menu(self):
        def closed():
            if has_line(self.desktop.lines(), "Beenden"):
                self.desktop.key("Escape")
                return False
            return True
        harness.wait_for(closed, what="the menu to close")

    def find_icon(self):
        """The middle of the item's picture in the tray, once it is there. The tray may move it when
        other entries come (Plasma's notifications): looked up before every click on it."""
        area = self.desktop.tray_area
        found, tried = [], {}
        # The pointer away, and with it any tool tip over the tray.
        self.desktop.xdotool("mousemove", "1279", "799")

        def look():
            shot = self.desktop.shot("tray")
            for size in self.desktop.icon_sizes:
                picture = item_picture(self.desktop, size, self.background, os.path.join(self.desktop.dir, "item.png"))
                match = tried[size] = picture and find_picture(shot, picture, area)
                if match and match[0] < 0.12:
                    found[:] = [size, match]
                    return True
            return False
        try:
            harness.wait_for(look, timeout=30, interval=0.5, what="the item's picture in the shell's tray")
        except TimeoutError as error:
            raise AssertionError(f"{error}; best matches (dissimilarity, x, y) by size: {tried}") from None
        size, (_, left, top) = found
        return left + size // 2, top + size // 2

    def open_menu(self):
        """Opens the item's menu from its icon. Plasma's tray moves its entries about when its
        notifications entry comes or goes: a click that opened something else is taken back, and the
        icon looked up again."""
        for attempt in range(3):
            place = self.find_icon()
            if place != self.find_icon():
                continue
            self.desktop.open_menu(*place)
            try:
                return self.desktop.wait_lines("Beenden", timeout=10)
            except AssertionError:
                if attempt == 2:
                    raise
                self.desktop.key("Escape")

    def open_submenu(self):
        self.open_menu()
        menu = self.desktop.wait_lines("Bei Überschreitung", "Beenden")
        self.click_line(menu, "Bei Überschreitung")
        area = None
        if self.desktop.submenu_beside:
            # Read the submenu alone: beside its menu, tesseract joins their lines.
            x, y, w, h = find_line(menu, "Bei Überschreitung")
            area = (x + w + 30, max(0, y - 60), 420, 260)
        lines = self.desktop.wait_lines(*RADIO, area=area)
        # The marks are drawn with the captions, in the picture that was read.
        return lines, self.desktop.last_shot

    def test_icon_menu_and_notifications(self):
        missing = installed(*self.needs)
        if missing:
            self.skipTest(f"not installed: {' '.join(missing)}")
        self.desktop = self.desktop_class()
        self.addCleanup(self.desktop.close)
        install_program_files(self.desktop)
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        campus.notice(NOTICE)
        self.artifacts = harness.artifacts_dir(self.id())
        before = self.desktop.baseline = self.keep("before.png")
        program = harness.Program(campus, self.desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autorztext", 1)
        program.start()
        self.addCleanup(lambda: self.desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        self.addCleanup(self.keep_logs, program)

        # The icon: the item's own picture among the tray's pixels.
        area = self.desktop.tray_area
        self.background = pixel(before, area[0] + 1, area[1] + area[3] - 2)
        self.find_icon()

        # The notice's notification, shown by the shell's own server; its click opens the notice.
        lines = self.desktop.notification("RZText")
        self.keep("notification.png")
        owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                "string:org.freedesktop.Notifications"], env=self.desktop.env(),
                               capture_output=True, text=True, timeout=10).stdout.split()[-1]
        self.assertEqual(process_name(int(owner)), self.desktop.notification_server)
        self.assertEqual(program.windows(), [], "no window of the program's own for the notification")
        self.desktop.click_notification(lines)
        notice = self.desktop.wait_window(r"^RZ Mitteilung \(RZText\)$", pid=program.proc.pid)

        def closed():
            # A window manager may hand the focus over a moment after the click that asks for it.
            if not program.windows(name=r"^RZ Mitteilung"):
                return True
            self.desktop.key("Escape", window=notice)
            return False
        harness.wait_for(closed, timeout=20, interval=1, what="the notice to close")

        # The menu as the shell draws it follows the login that a click in it makes.
        self.open_menu()
        lines = self.desktop.wait_lines("Login", "Beenden")
        self.assertFalse(has_line(lines, "Logout"))
        self.click_line(lines, "Login")
        harness.wait_for(lambda: [r for r in campus.requests("login") if r["method"] == "POST"], timeout=30,
                         what="the login at the campus")
        self.assertEqual([r["body"] for r in campus.requests("login") if r["method"] == "POST"],
                         ["username=demo&password=demo1234&action=Login"])
        self.desktop.notification("Login erfolgreich")
        self.desktop.leave_notifications()
        self.open_menu()
        lines = self.desktop.wait_lines("Logout", "Beenden")
        self.assertFalse(has_line(lines, "Login"))
        self.keep("menu.png")
        self.close_menu()

        # The limit action's radio mark moves to the pick.
        lines, shot = self.open_submenu()
        self.assertEqual(self.radio_chosen(lines, shot), "Nichts")
        self.click_line(lines, "Logout vom ZEPA")
        lines, shot = self.open_submenu()
        self.assertEqual(self.radio_chosen(lines, shot), "Logout vom ZEPA")
        self.keep("submenu.png")
        self.close_menu()

        self.open_menu()
        self.click_line(self.desktop.wait_lines("Beenden"), "Beenden")
        self.assertEqual(program.wait_exit(timeout=30), 0)

    def test_tray_that_comes_after_the_program(self):
        """The session's panel (or GNOME's extension) comes after the program: the item registers as
        soon as the host does, the XEmbed icon gives way, and the shell's menu works."""
        missing = installed(*self.needs)
        if missing:
            self.skipTest(f"not installed: {' '.join(missing)}")
        self.desktop = self.desktop_class(late=True)
        self.addCleanup(self.desktop.close)
        install_program_files(self.desktop)
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        self.artifacts = harness.artifacts_dir(self.id())
        program = harness.Program(campus, self.desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autologin", 1)
        program.start()
        self.addCleanup(lambda: self.desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        self.addCleanup(self.keep_logs, program)
        harness.wait_for(lambda: [r for r in campus.requests("login") if r["method"] == "POST"], timeout=30,
                         what="the login at start")

        # The bus's own record gives the times: asking the watcher often would disturb the shell.
        record = os.path.join(self.desktop.dir, "watcher.log")
        with open(record, "w") as out:
            monitor = subprocess.Popen(["dbus-monitor", "--session",
                                        "type='method_call',interface='org.kde.StatusNotifierWatcher'",
                                        "type='signal',interface='org.kde.StatusNotifierWatcher'",
                                        "type='signal',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'"],
                                       env=self.desktop.env(), stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(monitor.kill)
        time.sleep(0.5)
        self.desktop.come()
        harness.wait_for(self.desktop.registered_items, timeout=20, interval=0.5, what="the item's registration")
        print(f"{self.desktop.name}: item registered {watcher_delay(record):.3f} s after the host", flush=True)

        before = self.desktop.baseline = self.keep("came.png")
        area = self.desktop.tray_area
        self.background = pixel(before, area[0] + 1, area[1] + area[3] - 2)
        self.find_icon()
        # Never two icons: no XEmbed icon of the program docked beside the item.
        harness.wait_for(lambda: not [w for w in program.windows() if self.desktop.geometry(w)[2] <= 64],
                         timeout=10, what="the XEmbed icon to go")
        if self.desktop.notifications_before_tray:
            # The start's login balloon reached the shell's notifications; a banner that comes while the
            # menu is open closes it.
            self.desktop.notification("Login erfolgreich")
            self.desktop.leave_notifications()
        lines = self.open_menu()
        self.assertTrue(has_line(lines, "Logout"), "logged in at start")
        self.keep("menu-late.png")
        # "Monitor" shows or hides the window: a tray that came late may find it shown already, as the
        # program shows it while no tray shows its icon.
        shown = bool(program.windows(name="^ZEPA-Monitor$"))
        self.click_line(lines, "Monitor")
        harness.wait_for(lambda: bool(program.windows(name="^ZEPA-Monitor$")) != shown, timeout=15,
                         what="the window to " + ("hide" if shown else "show"))
        self.assertTrue(program.running(), program.output())
