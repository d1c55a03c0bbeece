#!/usr/bin/python3
"""Screenshots of the login and settings dialogs on scaled desktops (QT_SCALE_FACTOR 1.5 and 2),
of the built program in the simulated campus under Xvfb, reached as a user reaches them (the
start-up login without a stored password, the tray menu). Run as root:

    /usr/bin/python3 tests/e2e/screenshots_scaled.py [OUTPUT_DIR]    (default: docs/)
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import harness  # noqa: E402


def shoot(desktop, window, path):
    time.sleep(0.5)  # the last repaint after the focus moved
    desktop.screenshot(path, window)
    print(f"  {path}", flush=True)


def main(out):
    os.makedirs(out, exist_ok=True)
    for factor in ("1.5", "2"):
        percent = int(float(factor) * 100)
        desktop = harness.Desktop(size="2560x1600")
        desktop.start_keyring()
        campus = harness.Campus().up()
        program = harness.Program(campus, desktop, env={"QT_SCALE_FACTOR": factor})
        program.seed_credentials("demo", "")
        program.seed_int("s_autologin", 1)
        program.start()
        pid = program.proc.pid
        dialog = desktop.wait_window("^ZEPA Login$", pid=pid, timeout=30)
        harness.type_text(desktop, "demo1234", window=dialog)
        shoot(desktop, dialog, os.path.join(out, f"login-dialog-{percent}.png"))
        desktop.key("Return")
        harness.wait_balloon(desktop, "Login erfolgreich")
        harness.choose_tray_item(desktop, pid, "Einstellungen")
        dialog = desktop.wait_window("^Einstellungen$", pid=pid)
        shoot(desktop, dialog, os.path.join(out, f"settings-dialog-{percent}.png"))
        desktop.key("Escape")
        program.close()
        campus.close()
        desktop.close()


if __name__ == "__main__":
    harness.require_root()
    harness.sweep_stale()
    try:
        main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(harness.REPO, "docs")))
    finally:
        harness.teardown_all()
