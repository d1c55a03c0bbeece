#!/usr/bin/python3
"""Screenshots for the README and the guide: the monitor window with its bars green, olive and maroon
(counters seeded in the store, the window shown with /SHOW), the tray menu with its limit-action
submenu and the tray icon through a day (logged out, logged in, warned, over the limit), the history
window over a seeded log file in its "31 Tage" and "12 Monate" views and with today's programs, and the
shutdown countdown after a limit passed with "Computer runterfahren" chosen (logind is python3-dbusmock's,
so nothing shuts down), all of the built program in the simulated campus under Xvfb. Run as root:

    /usr/bin/python3 tests/e2e/screenshots_traffic.py [OUTPUT_DIR [PICTURE...]]    (default: docs/, all)

PICTURE names the files to make anew (e.g. tray-states.png); without any, all of them.

ZEPA_BUILD_DIR picks the build, as for the scenarios.
"""

import datetime
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import harness  # noqa: E402
from test_traffic import record  # noqa: E402

MB = 1 << 20

# (file, downloaded, uploaded): both counters in one limit state.
STATES = (
    ("monitor-green.png", 123 * MB + 400 * 1024, 45 * MB + 600 * 1024),
    ("monitor-olive.png", 668 * MB, 327 * MB + 300 * 1024),
    ("monitor-maroon.png", 712 * MB + 500 * 1024, 356 * MB),
)


def start(campus, desktop, downloaded=None, uploaded=None, log=None, env=None):
    program = harness.Program(campus, desktop, env=env)
    if log is not None:
        os.makedirs(os.path.dirname(program.log_file))
        with open(program.log_file, "wb") as f:
            f.write(log)
    program.seed_credentials("demo", "demo1234")
    if downloaded is not None:
        program.seed_int64("downloaded", downloaded)
        program.seed_int64("uploaded", uploaded)
        # Today's counters: a start on a later accounting day would close them.
        program.seed_date("date", (datetime.datetime.now() - datetime.datetime(1899, 12, 30)).total_seconds() / 86400)
    program.start()
    harness.wait_for(lambda: os.path.exists(os.path.join(program.runtime, "ZEPA-Monitor")), timeout=20,
                     what="the instance socket")
    harness.wait_for(lambda: program.value("uploaded") is not None, timeout=20, what="the counters")
    time.sleep(1.5)
    return program


def monitor_window(desktop, program):
    # Message boxes and the tray icon's own window carry the same title; the size tells them apart.
    for window in program.windows():
        _, _, width, height = desktop.geometry(window)
        if desktop.window_name(window) == "ZEPA-Monitor" and width >= 280 and 200 <= height <= 353:
            return window
    return None


def shoot_monitor(campus, desktop, path, downloaded, uploaded):
    program = start(campus, desktop, downloaded, uploaded)
    if program.command("/SHOW").returncode != 0:
        raise RuntimeError("/SHOW failed:\n" + program.output())
    window = harness.wait_for(lambda: monitor_window(desktop, program), what="the monitor window")
    time.sleep(0.5)
    desktop.screenshot(path, window)
    program.close()


# Download and upload in MB of the 30 days before today, oldest first: None is a day without a record
# (the computer was off); one day is over the download limit and one over the upload limit.
HISTORY = (
    (212, 35), (148, 22), (305, 41), None, None, (96, 12), (431, 64), (388, 29), (512, 48), (743, 55),
    (264, 31), (187, 19), (342, 366), (158, 24), (226, 28), (403, 52), None, (119, 15), (287, 33),
    (361, 47), (198, 21), (455, 58), (276, 36), (132, 17), (318, 39), (584, 71), (241, 26), (173, 23),
    (396, 45), (252, 30),
)


def history_log():
    today = (datetime.datetime.now() - datetime.timedelta(hours=7)).date()
    text = b""
    for back, figures in zip(range(len(HISTORY), 0, -1), HISTORY):
        if figures is not None:
            start = today - datetime.timedelta(days=back)
            text += record(start, f"{start:%d.%m.%Y} 22:41:07", figures[0] * MB + 123_456,
                           figures[1] * MB + 65_432)
    return text


def open_history(campus, desktop, log):
    """The program over this log, with its "Verlauf" window open from the monitor window."""
    program = start(campus, desktop, 123 * MB + 400 * 1024, 45 * MB + 600 * 1024, log=log)
    if program.command("/SHOW").returncode != 0:
        raise RuntimeError("/SHOW failed:\n" + program.output())
    harness.wait_for(lambda: monitor_window(desktop, program), what="the monitor window")
    harness.click_accessible(desktop, "^ZEPA-Monitor$", "push button", "^Verlauf")
    window = desktop.wait_window("^Verlauf$", pid=program.proc.pid)
    return program, window


def shoot_history(campus, desktop, path):
    program, window = open_history(campus, desktop, history_log())
    # The pointer rests on the day over the download limit, so that its figures show; the chart's bars
    # begin 56 pixels from the window's left edge and divide 700 pixels among 31 days.
    x, y, _, _ = desktop.geometry(window)
    column = HISTORY.index((743, 55))
    desktop.xdotool("mousemove", "--sync", str(x + 56 + int((column + 0.5) * 700 / 31)), str(y + 286))
    time.sleep(2)
    # The tooltip is a window of its own: cut the window's place out of the whole screen.
    _, _, width, height = desktop.geometry(window)
    whole = path + ".screen.png"
    desktop.screenshot(whole)
    subprocess.run(["convert", whole, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path], check=True)
    os.unlink(whole)
    program.close()


def year_log():
    """A year of records before today: most days in the usual range, one day over the download limit
    and one over the upload limit, the summer holidays and some days without a record."""
    today = (datetime.datetime.now() - datetime.timedelta(hours=7)).date()
    draw = random.Random(19)
    text = b""
    for back in range(365, 0, -1):
        start = today - datetime.timedelta(days=back)
        if start.month == 8 or draw.random() < 0.12:
            continue
        down, up = draw.randint(60, 520), draw.randint(8, 70)
        if back == 200:
            down = 731
        if back == 45:
            up = 362
        text += record(start, f"{start:%d.%m.%Y} 21:17:42", down * MB + 123_456, up * MB + 65_432)
    return text


def shoot_history_months(campus, desktop, path):
    program, window = open_history(campus, desktop, year_log())
    harness.click_accessible(desktop, "^Verlauf$", "radio button", "^12 Monate$")
    # The pointer away from the bars: no tooltip in the picture.
    desktop.xdotool("mousemove", "--sync", "0", "0")
    time.sleep(1)
    desktop.screenshot(path, window)
    program.close()


IPERF_PORT = 5201
HTTP_PORT = 8080


def shoot_history_programs(campus, desktop, path):
    """The programs list beside the chart after three programs downloaded from the outside today: curl
    from a web server there, iperf3, and the simulation's own traffic tool (a python3 process), which
    also uploads. The days before come from the log file, so only today's bytes have programs."""
    campus.drop()
    outside = campus.info["namespaces"]["outside"]
    host = campus.info["hosts"]["outside"]
    files = os.path.join(desktop.dir, "www")
    os.makedirs(files, exist_ok=True)
    with open(os.path.join(files, "update.bin"), "wb") as f:
        f.write(os.urandom(46 * MB))
    servers = [subprocess.Popen(["ip", "netns", "exec", outside, *command], cwd=files, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=harness.clean_env())
               for command in (["iperf3", "-s", "-B", host, "-p", str(IPERF_PORT)],
                               ["python3", "-m", "http.server", "-b", host, str(HTTP_PORT)])]
    try:
        program = start(campus, desktop, log=history_log())
        if program.command("/LOGIN").returncode != 0:
            raise RuntimeError("/LOGIN failed:\n" + program.output())
        harness.wait_for(lambda: campus.run("curl", "-s", "-o", "/dev/null", f"http://{host}:{HTTP_PORT}/").returncode
                         == 0, timeout=20, what="the web server outside")
        got = campus.run("curl", "-sS", "-o", "/dev/null", f"http://{host}:{HTTP_PORT}/update.bin", timeout=120)
        if got.returncode != 0:
            raise RuntimeError("curl failed: " + got.stderr.decode())
        iperf = campus.run("iperf3", "-c", host, "-p", str(IPERF_PORT), "-R", "-n", str(29 * MB), timeout=120)
        if iperf.returncode != 0:
            raise RuntimeError("iperf3 failed: " + iperf.stderr.decode() + iperf.stdout.decode())
        campus.traffic("outside", 17 * MB)
        campus.traffic("outside", 9 * MB, up=True)
        # The last hand-over comes with the capture's next read.
        time.sleep(2)
        if program.command("/SHOW").returncode != 0:
            raise RuntimeError("/SHOW failed:\n" + program.output())
        harness.wait_for(lambda: monitor_window(desktop, program), what="the monitor window")
        harness.click_accessible(desktop, "^ZEPA-Monitor$", "push button", "^Verlauf")
        window = desktop.wait_window("^Verlauf$", pid=program.proc.pid)
        # The pointer away from the bars: the list shows today's programs, and no tooltip covers it.
        desktop.xdotool("mousemove", "--sync", "0", "0")
        time.sleep(2)
        desktop.screenshot(path, window)
        program.close()
    finally:
        for server in servers:
            server.terminate()
            server.wait()


def countdown_window(desktop, program):
    # Smaller than the monitor window, larger than the tray icon's own window of the same title, and no
    # balloon.
    balloons = set(desktop.popups(program.proc.pid))
    for window in program.windows():
        if window in balloons:
            continue
        _, _, width, height = desktop.geometry(window)
        if desktop.window_name(window) == "ZEPA-Monitor" and 150 <= width < 280 and 60 <= height < 200:
            return window
    return None


def shoot_countdown(campus, desktop, path):
    """The shutdown countdown after the download limit, with "Computer runterfahren" chosen in the
    tray menu; aborted after the picture."""
    campus.drop()
    logind = harness.LogindMock()
    try:
        program = start(campus, desktop, 690 * MB, 48 * MB, env={"DBUS_SYSTEM_BUS_ADDRESS": logind.address})
        pid = program.proc.pid
        quiet = set(desktop.popups(pid))
        if program.command("/LOGIN").returncode != 0:
            raise RuntimeError("/LOGIN failed:\n" + program.output())
        harness.wait_for(lambda: set(desktop.popups(pid)) <= quiet, timeout=20, what="the balloon to go")
        desktop.click_tray(button=3)
        menu = harness.click_menu_item(desktop, "Überschreitung", pid=pid)
        harness.wait_for(lambda: set(desktop.popups(pid)) - quiet - {menu}, what="the submenu")
        harness.click_menu_item(desktop, "runterfahren", pid=pid)
        harness.wait_for(lambda: set(desktop.popups(pid)) <= quiet, what="the menu to close")
        # The limit's logout closes the portal under the download, which then never ends.
        rest = subprocess.Popen([harness.CAMPUSCTL, "--name", campus.name, "--build", campus.build, "traffic",
                                 "outside", str(20 * MB)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=harness.clean_env())
        try:
            window = harness.wait_for(lambda: countdown_window(desktop, program), timeout=30, interval=0.5,
                                      what="the countdown")
            time.sleep(6)  # a few seconds gone on the bar
            desktop.screenshot(path, window)
            harness.click_accessible(desktop, "^ZEPA-Monitor$", "push button", "^Abbrechen$")
            harness.wait_for(lambda: countdown_window(desktop, program) is None, what="the countdown to stop")
        finally:
            if rest.poll() is None:
                rest.kill()
            rest.wait()
        program.close()
        if logind.calls():
            raise RuntimeError(f"the countdown went on to logind: {logind.calls()}")
    finally:
        logind.close()


def shoot_tray_menu(campus, desktop, path):
    program = start(campus, desktop)
    pid = program.proc.pid
    quiet = set(desktop.popups(pid))
    if program.command("/LOGIN").returncode != 0:
        raise RuntimeError("/LOGIN failed:\n" + program.output())
    # The login's balloon would cover the menu.
    harness.wait_for(lambda: set(desktop.popups(pid)) <= quiet, timeout=20, what="the balloon to go")
    desktop.click_tray(button=3)
    menu = harness.wait_for(lambda: set(desktop.popups(pid)) - quiet, what="the menu")
    # Hovering over the submenu's caption opens it, with the pointer left where a user's would be.
    for word, x, y, w, h in harness.ocr_words(desktop, next(iter(menu))):
        if word == "Überschreitung":
            desktop.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
            break
    else:
        raise RuntimeError("no 'Bei Überschreitung' in the menu")
    harness.wait_for(lambda: len(set(desktop.popups(pid)) - quiet) >= 2, what="the submenu")
    time.sleep(0.5)
    # The menu, its submenu and the tray below them, with a margin of the desktop.
    boxes = [desktop.geometry(w) for w in desktop.popups(pid)] + [desktop.geometry(desktop.windows(klass="trayer")[0])]
    left = max(0, min(x for x, _, _, _ in boxes) - 16)
    top = max(0, min(y for _, y, _, _ in boxes) - 16)
    right = max(x + w for x, _, w, _ in boxes)
    bottom = max(y + h for _, y, _, h in boxes)
    whole = path + ".screen.png"
    desktop.screenshot(whole)
    subprocess.run(["convert", whole, "-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage", path],
                   check=True)
    os.unlink(whole)
    program.close()


def shoot_tray_states(campus, desktop, path):
    """The tray area in each state, side by side and enlarged, as the icon goes through a day: the
    counters seeded just under the download warning, then a login and traffic."""
    # The tray menu's login is still open: a start would find itself online.
    campus.drop()
    program = start(campus, desktop, 648 * MB, 0)
    pid = program.proc.pid
    tray = desktop.windows(klass="trayer")[0]
    shots = []

    def colours(shot):
        desktop.screenshot(shot, tray)
        raw = subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], capture_output=True, check=True,
                             timeout=30).stdout
        return {tuple(raw[i:i + 3]) for i in range(0, len(raw) - 2, 3)}

    def shoot(name, shows, act=None):
        quiet = set(desktop.popups(pid))
        if act:
            act()
        shot = os.path.join(desktop.dir, f"tray-{name}.png")
        harness.wait_for(lambda: shows(colours(shot)), timeout=30, interval=0.5, what=f"the tray icon {name}")
        # The state's balloon would cover the tray.
        harness.wait_for(lambda: set(desktop.popups(pid)) <= quiet, timeout=20, what="the balloon to go")
        desktop.screenshot(shot, tray)
        shots.append(shot)

    def login():
        if program.command("/LOGIN").returncode != 0:
            raise RuntimeError("/LOGIN failed:\n" + program.output())

    # Logged out the icon is grey all over (on trayer's warm grey); logged in its face is blue; the marks
    # have the bars' colours.
    shoot("logged-out", lambda seen: len(seen) > 10 and not any(abs(b - r) > 16 for r, g, b in seen))
    shoot("logged-in", lambda seen: any(b > r + 60 for r, g, b in seen), login)
    shoot("warned", lambda seen: (128, 128, 0) in seen, lambda: campus.traffic("outside", 4 * MB))
    shoot("over", lambda seen: (128, 0, 0) in seen, lambda: campus.traffic("outside", 56 * MB))
    subprocess.run(["convert", *shots, "-bordercolor", "#4f6d8a", "-border", "6", "+append", "-filter", "point",
                    "-resize", "400%", "+repage", "-strip", path], check=True)
    program.close()


def main(argv):
    harness.require_root()
    harness.sweep_stale()
    out = os.path.abspath(argv[0] if argv else os.path.join(harness.REPO, "docs"))
    os.makedirs(out, exist_ok=True)
    shots = [(name, lambda c, d, p, down=down, up=up: shoot_monitor(c, d, p, down, up))
             for name, down, up in STATES]
    shots += [("tray-menu.png", shoot_tray_menu), ("tray-states.png", shoot_tray_states),
              ("history-window.png", shoot_history), ("history-months.png", shoot_history_months),
              ("history-programs.png", shoot_history_programs),
              ("countdown-window.png", shoot_countdown)]
    # Named pictures only, when names follow the folder: the others stay as they are.
    wanted = set(argv[1:])
    unknown = wanted - {name for name, _ in shots}
    if unknown:
        raise SystemExit(f"no such picture: {', '.join(sorted(unknown))}")
    desktop = harness.Desktop()
    campus = harness.Campus().up()
    try:
        for name, shoot in shots:
            if not wanted or name in wanted:
                shoot(campus, desktop, os.path.join(out, name))
                print(os.path.join(out, name), flush=True)
    finally:
        harness.teardown_all()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
