"""A second start with /STATUS: one JSON line with the running program's state for scripts and status
bars, without a display and also while a dialog holds the other commands; without a running program a
German message and exit code 1, and no program is started."""

import datetime
import json
import os
import signal
import socket
import subprocess
import unittest
import zoneinfo

import harness

MB = 1 << 20
# A zone with an offset, so that times written without theirs would show.
ZONE = "Europe/Berlin"


def megabytes(count):
    """The monitor's label text for a byte count."""
    mb = count / MB
    return f"{mb:.{2 if mb < 10 else 1 if mb < 100 else 0}f} MB"


class StatusTest(unittest.TestCase):
    def status(self, program):
        # No display at all: a status bar's poll may come from anywhere.
        env = {k: v for k, v in program.env().items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run(program.command_line("/STATUS"), env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def reported(self, program):
        result = self.status(program)
        self.assertEqual((result.returncode, result.stderr), (0, b""), program.output())
        self.assertTrue(result.stdout.endswith(b"\n"))
        self.assertEqual(result.stdout.count(b"\n"), 1, result.stdout)
        return json.loads(result.stdout)

    def start(self, campus, desktop, credentials=True, seed=None):
        program = harness.Program(campus, desktop, env={"TZ": ZONE})
        self.addCleanup(program.close)
        if credentials:
            program.seed_credentials("demo", "demo1234")
        if seed:
            seed(program)
        program.start()
        program.wait_ready()
        return program

    def test_reports_the_stores_bytes(self):
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        program = self.start(campus, desktop)

        before = self.reported(program)
        self.assertEqual((before["download"]["bytes"], before["upload"]["bytes"]), (0, 0))
        self.assertIsNone(before["lastTransfer"])
        self.assertFalse(before["loggedIn"])

        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())
        campus.traffic("outside", 3 * MB)
        campus.traffic("outside", 1 * MB, up=True)
        counters = program.settled_counters()
        downloaded, uploaded = counters["down"], counters["up"]
        status = self.reported(program)

        self.assertEqual(status["download"]["bytes"], downloaded)
        self.assertEqual(status["upload"]["bytes"], uploaded)
        self.assertLess(3 * MB, downloaded)
        self.assertEqual(status["download"]["text"], megabytes(downloaded))
        self.assertEqual(status["upload"]["text"], megabytes(uploaded))
        self.assertEqual((status["download"]["limitBytes"], status["upload"]["limitBytes"]),
                         (700 * MB, 350 * MB))
        self.assertFalse(status["download"]["warned"] or status["upload"]["overLimit"])
        self.assertTrue(status["loggedIn"])
        self.assertEqual(status["publicAddress"], desktop.tray_tooltip().split("\n")[2])

        now = datetime.datetime.now(zoneinfo.ZoneInfo(ZONE))
        start = datetime.datetime.fromisoformat(status["periodStart"])
        end = datetime.datetime.fromisoformat(status["periodEnd"])
        self.assertEqual((start.hour, start.minute, start.second), (7, 0, 0))
        self.assertEqual(end - start, datetime.timedelta(days=1))
        self.assertTrue(start <= now < end, (start, now, end))
        self.assertEqual(start.utcoffset(), now.utcoffset())
        # The store's date of the last traffic (local time), to the second.
        last = datetime.datetime.fromisoformat(status["lastTransfer"])
        stored = datetime.datetime(1899, 12, 30) + datetime.timedelta(days=program.date_value("date"))
        self.assertLessEqual(abs(last.replace(tzinfo=None) - stored), datetime.timedelta(seconds=1))
        self.assertEqual(last.utcoffset(), now.utcoffset())
        self.assertEqual(status["capture"], {"droppedPackets": 0, "restarts": 0, "paused": False})

        # A capture helper killed: the program starts a new one at once, counts it as a possible loss,
        # and counts on.
        helpers = harness.capture_helpers(program.proc.pid)
        self.assertEqual(len(helpers), 2, helpers)
        os.kill(helpers[0], signal.SIGKILL)
        harness.wait_for(lambda: self.reported(program)["capture"]["restarts"] == 1, timeout=10,
                         what="the restart in /STATUS")
        harness.wait_for(lambda: len(set(harness.capture_helpers(program.proc.pid)) - set(helpers)) == 1,
                         timeout=10, what="a new capture helper")
        self.assertFalse(self.reported(program)["capture"]["paused"])
        campus.traffic("outside", 2 * MB)
        campus.traffic("outside", 2 * MB, up=True)
        after = program.settled_counters()
        self.assertLess(downloaded + 2 * MB, after["down"])
        self.assertLess(uploaded + 2 * MB, after["up"])

    def test_reports_the_limit_states_as_the_bars_show_them(self):
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        # Today's counters (a later accounting day would close them): the download past its warning,
        # the upload past its limit.
        today = datetime.datetime.now(zoneinfo.ZoneInfo(ZONE)).replace(tzinfo=None)
        program = self.start(campus, desktop, seed=lambda p: (
            p.seed_int64("downloaded", 660 * MB), p.seed_int64("uploaded", 351 * MB),
            p.seed_date("date", (today - datetime.datetime(1899, 12, 30)) / datetime.timedelta(days=1))))
        status = self.reported(program)
        for direction, count, warned, over in (("download", 660 * MB, True, False),
                                               ("upload", 351 * MB, True, True)):
            self.assertEqual(status[direction]["bytes"], count)
            self.assertEqual(status[direction]["text"], megabytes(count))
            self.assertEqual((status[direction]["warned"], status[direction]["overLimit"]), (warned, over),
                             direction)

    def test_answers_while_a_dialog_holds_the_commands(self):
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        program = self.start(campus, desktop, credentials=False)
        # No password stored: the login asks, and its sender waits for the dialog.
        sender = subprocess.Popen(program.command_line("/LOGIN"), env=program.env(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: sender.poll() is None and sender.kill())
        dialog = desktop.wait_window("^ZEPA Login$", pid=program.proc.pid)

        status = self.reported(program)
        self.assertFalse(status["loggedIn"])
        self.assertIsNone(sender.poll(), "the dialog closed before the status came")
        desktop.key("Escape", window=dialog)
        self.assertEqual(sender.wait(timeout=10), 0)

    def test_before_the_monitor_stands_there_is_no_state(self):
        # Without a campus adapter the start-up stops at its message, before the monitor exists (after its
        # minute's wait for the campus network, which passes on a fast clock).
        where = harness.NoAdapterNamespace()
        self.addCleanup(where.close)
        user, desktop = harness.normal_user_desktop(self)
        program = harness.Program(where, desktop, user=user)
        self.addCleanup(program.close)
        program.start(prefix=harness.FAST_CLOCK)
        desktop.wait_accessible(role="alert")
        result = self.status(program)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr.decode(), "ZEPA-Monitor startet gerade oder beendet sich.\n")
        desktop.key("Return")
        self.assertEqual(program.wait_exit(timeout=10), 0)

    def test_without_a_running_program_says_so_and_starts_none(self):
        where = harness.ThrowawayNamespace()
        self.addCleanup(where.close)
        program = harness.Program(where)
        self.addCleanup(program.close)
        path = os.path.join(program.runtime, "ZEPA-Monitor")
        cases = [
            ("nothing there", lambda: None),
            # A socket file that no one listens on, as a killed program leaves it.
            ("a killed program's socket", lambda: socket.socket(socket.AF_UNIX).bind(path)),
        ]
        for label, prepare in cases:
            with self.subTest(label):
                prepare()
                result = self.status(program)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), "ZEPA-Monitor läuft nicht.\n")
                # It ended, and it never became the first instance: no socket answers now.
                probe = socket.socket(socket.AF_UNIX)
                self.assertNotEqual(probe.connect_ex(path), 0)
                probe.close()


if __name__ == "__main__":
    unittest.main()
