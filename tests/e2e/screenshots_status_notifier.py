#!/usr/bin/python3
"""Screenshots for the README of the program on a status-notifier desktop: sway (headless) with
waybar as the tray host and mako as the notification server, at 100 % and 200 % scaling, taken with
grim. The program logs in at start and announces a new notice; both notifications show beside the
bar. Run as root:

    /usr/bin/python3 tests/e2e/screenshots_status_notifier.py [OUTPUT_DIR]    (default: docs/)
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import harness  # noqa: E402

NOTICE = " RZTEXT vom 11.12.2026\n\nWartungsarbeiten im ZEPA-Netz am Freitag ab 18 Uhr."


def shoot(scale, out):
    desktop = harness.WaylandDesktop(size=f"{960 * scale}x{540 * scale}", scale=scale)
    desktop._spawn(desktop._as_user + ["mako", "--anchor", "bottom-right", "--default-timeout", "0",
                                       "--max-visible", "2", "--width", "330"], "mako")
    harness.wait_for(lambda: desktop._has_owner("org.freedesktop.Notifications"), what="mako")
    campus = harness.Campus().up()
    campus.notice(NOTICE)
    program = harness.Program(campus, desktop, env=desktop.program_env())
    program.seed_credentials("demo", "demo1234")
    program.seed_int("s_autologin", 1)
    program.seed_int("s_autorztext", 1)
    program.start()
    time.sleep(6)  # both notifications and the bar's icon
    shot = desktop.screenshot(os.path.join(desktop.dir, "full.png"))
    width, height = 960 * scale, 540 * scale
    crop = f"{480 * scale}x{270 * scale}+{width - 480 * scale}+{height - 270 * scale}"
    path = os.path.join(out, f"sni-desktop-{scale * 100}.png")
    subprocess.run(["convert", shot, "-crop", crop, "+repage", path], check=True)
    print(f"  {path}", flush=True)
    program.close()
    campus.close()
    desktop.close()


def main(out):
    os.makedirs(out, exist_ok=True)
    for scale in (1, 2):
        shoot(scale, out)


if __name__ == "__main__":
    harness.require_root()
    harness.sweep_stale()
    try:
        main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(harness.REPO, "docs")))
    finally:
        harness.teardown_all()
