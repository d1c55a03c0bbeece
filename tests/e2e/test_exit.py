"""The program's end: every start ends when asked, also one that could not open its capture, one with a
modal dialog open and one in the middle of an exchange; the logout at exit follows "Logout beim
Beenden"; a second start forwards its switch without a display."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness

# A user of this module's own: others create and remove theirs while their scenarios run.
PLAIN_USER = "zepa-norights"
NO_CAPTURE = "Keine ZUW-Netz Verbindung gefunden!"


def monitor_window(desktop, program):
    """The monitor window of program while it is shown. Message boxes and the tray icon's own window
    carry the same title; the size tells them apart."""
    found = []
    for window in program.windows():
        _, _, width, height = desktop.geometry(window)
        if desktop.window_name(window) == "ZEPA-Monitor" and width >= 280 and 200 <= height <= 353:
            found.append(window)
    return found


def wait_ready(program):
    # The instance socket exists from the first moment; the counters are in place once the forms stand.
    harness.wait_for(lambda: os.path.exists(os.path.join(program.runtime, "ZEPA-Monitor")) or not program.running(),
                     timeout=20, what="the instance socket")
    harness.wait_for(lambda: program.value("uploaded") is not None or not program.running(), timeout=20,
                     what="the counters at start")
    if not program.running():
        raise AssertionError(f"the program ended at start\n{program.output()}")
    time.sleep(1)


def sender(program, switch, env=None):
    """A second start with switch that runs on while the test goes on."""
    return subprocess.Popen(program.command_line(switch), env=env or program.env(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


class EndWithoutCampusTest(unittest.TestCase):
    """Scenarios that need only the campus adapter, in a throwaway namespace."""

    def setUp(self):
        self.artifacts = harness.artifacts_dir(self.id())
        self.where = harness.ThrowawayNamespace()
        self.addCleanup(self.where.close)

    def make_desktop(self, user=None):
        desktop = harness.Desktop(user=user)
        self.addCleanup(desktop.close)
        return desktop

    def test_a_start_without_capture_rights_ends_and_the_next_start_is_first_again(self):
        # The program as a build leaves it: no file capabilities, run by a normal user.
        getcap = subprocess.run(["getcap", harness.MONITOR], capture_output=True, text=True).stdout
        self.assertEqual(getcap.strip(), "", "the built program must not hold capabilities here")
        user = harness.ensure_user(self, PLAIN_USER)
        desktop = self.make_desktop(user=user)
        program = harness.Program(self.where, desktop, user=user)
        self.addCleanup(program.close)
        socket = os.path.join(program.runtime, "ZEPA-Monitor")

        def answer_with_the_button(box):
            desktop.key("Return", window=box)

        def end_with_sigterm(box):
            program.proc.send_signal(signal.SIGTERM)

        # Each round is a start of its own: its message shows only when it is the first instance again.
        for label, end in (("the Abort button", answer_with_the_button), ("SIGTERM", end_with_sigterm),
                           ("the Abort button again", answer_with_the_button)):
            with self.subTest(label):
                program.start()
                box = desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid, timeout=20)
                self.assertIn("ZUW-Netz", desktop.ocr_once_painted(box, "ZUW-Netz"), program.output())
                desktop.screenshot(os.path.join(self.artifacts, f"{label.replace(' ', '-')}.png"))
                end(box)
                self.assertEqual(program.wait_exit(timeout=10), 0, program.output())
                self.assertFalse(os.path.exists(socket), "the instance socket was left behind")

    def test_a_second_start_without_a_display_forwards_its_switch(self):
        desktop = self.make_desktop()
        program = harness.Program(self.where, desktop)
        self.addCleanup(program.close)
        program.start()
        wait_ready(program)
        # As from cron or an SSH shell: no display of any kind, the platform still asked for.
        headless = {k: v for k, v in program.env().items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for switch, shown in (("/SHOW", True), ("/HIDE", False), ("  /show  ignored", True)):
            with self.subTest(switch):
                second = sender(program, switch, env=headless)
                out = second.communicate(timeout=30)[0].decode(errors="replace")
                self.assertEqual(second.returncode, 0, out)
                harness.wait_for(lambda: bool(monitor_window(desktop, program)) == shown, timeout=5,
                                 what=f"the monitor window {'shown' if shown else 'hidden'}")
        self.assertTrue(program.running(), program.output())
        program.stop()

    def test_the_harness_fails_a_program_that_does_not_end(self):
        # Stands in for a program that hangs at its end.
        folder = tempfile.mkdtemp(prefix="zepa-stubborn-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        stubborn = os.path.join(folder, "stubborn")
        with open(stubborn, "w") as f:
            f.write("#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.1; done\n")
        os.chmod(folder, 0o755)
        os.chmod(stubborn, 0o755)
        program = harness.Program(self.where, binary=stubborn)
        self.addCleanup(program.close)
        program.start()
        time.sleep(0.5)
        with self.assertRaises(harness.ProgramFault):
            program.stop(timeout=2)
        self.assertFalse(program.running(), "the stubborn program was not killed")


class EndInCampusTest(harness.CampusScenario):
    def start(self, credentials=True, **settings):
        program = self.program()
        if credentials:
            program.seed_credentials("demo", "demo1234")
        for name, value in settings.items():
            program.seed_int(name, int(value))
        program.start()
        return program

    def posts(self):
        return [r["form"].get("action") for r in self.campus.requests("login") if r["method"] == "POST"]

    def test_logout_at_exit_follows_the_setting(self):
        def beenden(program):
            harness.choose_tray_item(self.desktop, program.proc.pid, "Beenden")
            self.assertEqual(program.wait_exit(timeout=15), 0, program.output())

        def sigterm(program):
            program.stop()

        def sigterm_while_the_login_server_hangs(program):
            # The exit's logout gets a moment, not the exchange's full limits: a session's end waits for
            # no server.
            self.campus.fail("login", "stall")
            self.addCleanup(self.campus.fail, "login", "ok")
            program.stop(timeout=3)
            # Let go, the held logout reaches the login server after all and closes the portal.
            self.campus.fail("login", "ok")
            harness.wait_for(lambda: not self.campus.ping(), timeout=10, what="the held logout")

        cases = [
            # ("Logout beim Beenden", how the program ends, the posts at the login server, online after it)
            (True, beenden, ["Login", "Logout"], False),
            (True, sigterm, ["Login", "Logout"], False),
            (True, sigterm_while_the_login_server_hangs, ["Login", "Logout"], False),
            (False, beenden, ["Login"], True),
        ]
        for autologout, end, expected, online in cases:
            with self.subTest(autologout=autologout, end=end.__name__):
                self.campus.reset()
                program = self.start(s_autologin=True, s_autologout=autologout)
                harness.wait_balloon(self.desktop, "Login erfolgreich")
                self.assertEqual(self.posts(), ["Login"])
                end(program)
                self.assertEqual(self.posts(), expected)
                # The portal tells whether the logout reached the login server.
                self.assertEqual(self.campus.ping(), online)

    def test_sigterm_ends_the_program_during_a_dialog_and_during_an_exchange(self):
        def login_dialog(program):
            return self.desktop.wait_window("^ZEPA Login$", pid=program.proc.pid)

        def login_posted(program):
            return harness.wait_for(lambda: "Login" in self.posts(), timeout=20, what="the login post")

        cases = [
            # (what the /LOGIN of a second start leads to, the store, the campus's login server)
            ("the login dialog", login_dialog, False, "ok"),
            ("a stalled login exchange", login_posted, True, "stall"),
        ]
        for label, reached, credentials, mode in cases:
            with self.subTest(label):
                self.campus.reset()
                self.campus.fail("login", mode)
                program = self.start(credentials=credentials, s_autologin=False)
                wait_ready(program)
                second = sender(program, "/LOGIN")
                self.addCleanup(lambda p=second: p.poll() is None and p.kill())
                reached(program)
                time.sleep(0.5)
                self.assertIsNone(second.poll(), "the sender ended before its command was carried out")
                self.desktop.screenshot(os.path.join(self.artifacts, f"{label.replace(' ', '-')}.png"))
                program.stop()
                # The sender is answered (or sees the first instance go) and ends as well.
                self.assertEqual(second.wait(timeout=10), 0)
                self.campus.fail("login", "ok")

    def ended_in_time(self, program, end, label):
        """Ends program with end() and returns the seconds until it was gone; at most 3, as a session's end
        gives its programs a few seconds in all."""
        started = time.monotonic()
        end()
        self.assertEqual(program.wait_exit(timeout=3), 0, program.output())
        elapsed = time.monotonic() - started
        print(f"{label}: ended in {elapsed:.2f} s", file=sys.stderr)
        self.assertLess(elapsed, 3)
        return elapsed

    def test_sigterm_ends_the_program_within_three_seconds_with_any_window_open(self):
        cases = [
            # (the tray's item, the window it opens)
            ("Über", "^ZEPA-Monitor$"),
            ("Einstellungen", "^Einstellungen$"),
            ("RZ Mitteilung", r"^RZ Mitteilung \(RZText\)"),
            ("Monitor", "^ZEPA-Monitor$"),
        ]
        for item, title in cases:
            with self.subTest(item):
                program = self.start(s_autologin=False)
                wait_ready(program)
                before = len(program.windows(name=title))
                harness.choose_tray_item(self.desktop, program.proc.pid, item, logged_in=False)
                harness.wait_for(lambda: len(program.windows(name=title)) > before, timeout=10,
                                 what=f"the window of {item}")
                self.ended_in_time(program, lambda: program.proc.send_signal(signal.SIGTERM), item)

    def test_beenden_during_a_stalled_login_ends_within_three_seconds(self):
        self.campus.fail("login", "stall")
        self.addCleanup(self.campus.fail, "login", "ok")
        program = self.start(s_autologin=True)
        harness.wait_for(lambda: "Login" in self.posts(), timeout=20, what="the login post")
        harness.choose_tray_item(self.desktop, program.proc.pid, "Beenden", logged_in=False)
        # The menu's own way to its item is not the program's: timed from the choice on.
        self.ended_in_time(program, lambda: None, "Beenden during a stalled login")


if __name__ == "__main__":
    unittest.main()
