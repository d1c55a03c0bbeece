#!/usr/bin/python3
"""Screenshots for the README of the program on a status-notifier desktop: sway (headless) with
waybar as the tray host and mako as the notification server, at 100 % and 200 % scaling, taken with
grim. The program logs in at start and announces a new notice; both notifications show beside the
bar. Then, at 100 %, the download warning and the over-limit notification of a day's traffic, the
icon's mark turning olive and maroon. Run as root:

    /usr/bin/python3 tests/e2e/screenshots_status_notifier.py [OUTPUT_DIR]    (default: docs/)
"""

import datetime
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import harness  # noqa: E402

MB = 1 << 20
NOTICE = " RZTEXT vom 11.12.2026\n\nWartungsarbeiten im ZEPA-Netz am Freitag ab 18 Uhr."


def make_desktop(scale):
    desktop = harness.WaylandDesktop(size=f"{960 * scale}x{540 * scale}", scale=scale)
    desktop._spawn(desktop._as_user + ["mako", "--anchor", "bottom-right", "--default-timeout", "0",
                                       "--max-visible", "2", "--width", "330"], "mako")
    harness.wait_for(lambda: desktop._has_owner("org.freedesktop.Notifications"), what="mako")
    return desktop


def shoot_corner(desktop, scale, path):
    """The bottom right quarter of the screen: the bar's tray and the notifications above it."""
    shot = desktop.screenshot(os.path.join(desktop.dir, "full.png"))
    width, height = 960 * scale, 540 * scale
    crop = f"{480 * scale}x{270 * scale}+{width - 480 * scale}+{height - 270 * scale}"
    subprocess.run(["convert", shot, "-crop", crop, "+repage", path], check=True)
    print(f"  {path}", flush=True)


def shoot(scale, out):
    desktop = make_desktop(scale)
    campus = harness.Campus().up()
    campus.notice(NOTICE)
    program = harness.Program(campus, desktop, env=desktop.program_env())
    program.seed_credentials("demo", "demo1234")
    program.seed_int("s_autologin", 1)
    program.seed_int("s_autorztext", 1)
    program.start()
    time.sleep(6)  # both notifications and the bar's icon
    shoot_corner(desktop, scale, os.path.join(out, f"sni-desktop-{scale * 100}.png"))
    program.close()
    campus.close()
    desktop.close()


def shoot_limits(out):
    """A day that comes close to the download limit and passes it: the warning, then the over-limit
    notification, each taken while it shows (a balloon's notification expires after 10 seconds)."""
    desktop = make_desktop(1)
    campus = harness.Campus().up()
    program = harness.Program(campus, desktop, env=desktop.program_env())
    program.seed_credentials("demo", "demo1234")
    program.seed_int("s_autologin", 1)
    program.seed_int64("downloaded", 640 * MB)
    program.seed_int64("uploaded", 41 * MB)
    # Today's counters: a start on a later accounting day would close them.
    program.seed_date("date", (datetime.datetime.now() - datetime.datetime(1899, 12, 30)).total_seconds() / 86400)
    program.start()
    harness.wait_for(campus.ping, timeout=30, interval=0.5, what="the login at start")
    time.sleep(3)  # the login's notification and the public address
    for name, traffic, above in (("warning", 14 * MB, 650 * MB), ("limit", 56 * MB, 700 * MB)):
        campus.traffic("outside", traffic)
        harness.wait_for(lambda: (program.int64_value("downloaded") or 0) > above, timeout=20,
                         what=f"the counter above {above // MB} MB")
        time.sleep(2)  # the notification and the icon's new mark
        shoot_corner(desktop, 1, os.path.join(out, f"sni-{name}-100.png"))
    program.close()
    campus.close()
    desktop.close()


def main(out):
    os.makedirs(out, exist_ok=True)
    for scale in (1, 2):
        shoot(scale, out)
    shoot_limits(out)


if __name__ == "__main__":
    harness.require_root()
    harness.sweep_stale()
    try:
        main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(harness.REPO, "docs")))
    finally:
        harness.teardown_all()
