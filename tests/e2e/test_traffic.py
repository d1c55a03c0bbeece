"""Traffic as the campus sees it: the program's counters against the kernel's ground truth, the day's
closing under a jumped clock, the limit path up to the reboot or power-off request, a normal user
whose program holds no capability while its capture helper holds the one the install step gives, and
that helper run by hand with hostile arguments, environment and commands."""

import contextlib
import datetime
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

MB = 1 << 20
STUDENT_USER = "zepa-student"

# Run as a normal user beside the installed capture helper: what the helper says to arguments, to a
# standard input that is not the program's socket, and, on a socket pair of the user's own with a hostile
# environment and an inherited descriptor, to every command it must refuse. Prints its findings as JSON,
# waits for a line while the test looks at the helper, then closes the socket and times the helper's end.
HOSTILE_USER_OF_THE_HELPER = r"""
import json, os, socket, subprocess, sys, time
helper = sys.argv[1]
found = {}
r = subprocess.run([helper, "--interface", "any", "-f", "tcp"], capture_output=True, text=True,
                   stdin=subprocess.DEVNULL, timeout=10)
found["arguments"] = [r.returncode, r.stdout, r.stderr]
r = subprocess.run([helper], input="open down 10.0.1.23\n", capture_output=True, text=True, timeout=10)
found["pipe"] = [r.returncode, r.stdout, r.stderr]
mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
leak = open("/etc/hostname")
env = {"LD_PRELOAD": "/nonexistent/evil.so", "LD_LIBRARY_PATH": "/tmp", "PATH": "/tmp", "HOME": "/tmp",
       "LIBPCAP_EVIL": "1"}
helper_process = subprocess.Popen([helper], stdin=theirs, env=env, pass_fds=(leak.fileno(),))
theirs.close()
mine.settimeout(10)
found["answers"] = []
for command in json.loads(sys.argv[2]):
    mine.send(command.encode("latin-1"))
    found["answers"].append(mine.recv(65536).decode("latin-1"))
found["pid"] = helper_process.pid
found["leak"] = leak.fileno()
print(json.dumps(found), flush=True)
sys.stdin.readline()
mine.close()
started = time.monotonic()
code = helper_process.wait(timeout=10)
print(json.dumps({"ended": time.monotonic() - started, "code": code}), flush=True)
"""
REFUSED = ["open down lo", "open down any", "open down eth0", "open down zs0", "open down 127.0.0.1",
           "open down 0.0.0.0", "open down 10.1.2.3", "open down 192.168.1.5", "open eth0 tcp port 22",
           "filter ip", "open down 10.0.1.23 or tcp", "open down 10.0.1.23\n\nopen down any",
           "echo 203.0.113.5", "echo 10.0.0.1", "\x00\xff" * 20, "A" * 300]


def store_days(moment):
    """A local date-time as the store keeps it: days since 1899-12-30."""
    return (moment - datetime.datetime(1899, 12, 30)) / datetime.timedelta(days=1)


def date_text(days):
    """A store date-time as the log file writes it (German short date and long time, whole seconds)."""
    whole = int(days)
    moment = datetime.datetime(1899, 12, 30) + datetime.timedelta(
        days=whole, milliseconds=round(abs(days - whole) * 86_400_000))
    text = moment.strftime("%d.%m.%Y %H:%M:%S")
    return text[:-9] if text.endswith(" 00:00:00") else text


def record(start, last, downloaded, uploaded):
    """One accounting day's record; start is the calendar day on which its period begins."""
    end = start + datetime.timedelta(days=1)
    return (f"TimePeriod        = {start:%d.%m.%Y} 07:00:00 --- {end:%d.%m.%Y} 07:00:00\r\n"
            f"LastTransfer      = {last}\r\n"
            f"BytesDownloaded   = {downloaded}\r\n"
            f"BytesUploaded     = {uploaded}\r\n"
            "\r\n").encode()


class FakeClock(harness.JumpingClock):
    """libfaketime's wall clock for one program, jumped by rewriting its timestamp file. Only the wall
    clock moves: timers and time-outs run on the real monotonic clock."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zepa-clock-")
        os.chmod(self.dir, 0o755)
        super().__init__(self.dir, monotonic=False)
        self.env = self.environment()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class TrafficTest(unittest.TestCase):
    def setUp(self):
        self.artifacts = harness.artifacts_dir(self.id())
        self.campus = harness.Campus().up()
        self.addCleanup(self.campus.close)

    def make_desktop(self, user=None):
        desktop = harness.Desktop(user=user)
        self.addCleanup(desktop.close)
        self.addCleanup(lambda: desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        return desktop

    def make_program(self, desktop, **kwargs):
        program = harness.Program(self.campus, desktop, **kwargs)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        return program

    def clocked_program(self):
        """A normal user's program on a desktop of its own whose wall clock the test jumps, with a watch on
        its balloons. The program holds no capability, so the loader honours LD_PRELOAD; its capture
        helper holds the one the install step gives."""
        clock = FakeClock()
        self.addCleanup(clock.close)
        user, desktop = harness.normal_user_desktop(self)
        self.addCleanup(lambda: desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        balloons = harness.BalloonWatch(desktop)
        return clock, balloons, self.make_program(desktop, binary=harness.capturing_copy(self), user=user,
                                                  env=clock.env)

    def wait_ready(self, program):
        program.wait_ready()

    def log_in(self, program):
        # The second start returns once the first instance has carried the login out.
        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())
        self.assertTrue(self.campus.ping(), "the portal did not open")

    def stop(self, program):
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(timeout=30), 0, program.output())

    def showing(self, desktop, name):
        """The labels on screen whose text matches name (hidden windows stay in the tree)."""
        return [node for node in harness.find_accessible(harness.readable_tree(desktop), role="label", name=name)
                if "showing" in node["states"]]

    def counters(self, program):
        return {"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}

    def settled_counters(self, program):
        return program.settled_counters()

    def test_counts_exactly_what_crosses_the_campus_border(self):
        desktop = self.make_desktop()
        program = self.make_program(desktop)
        program.start()
        self.wait_ready(program)
        self.log_in(program)
        for where, count, up in (("outside", 30 * MB, False), ("campus", 20 * MB, False),
                                 ("local", 5 * MB, False), ("outside", 10 * MB, True)):
            self.campus.traffic(where, count, up=up)
        self.stop(program)

        truth = self.campus.truth()
        # Only the outside's bytes with their headers (and the acknowledgements of the upload) are in
        # the truth: the 25 MB from the campus would show.
        self.assertLess(30 * MB, truth["down"])
        self.assertLess(truth["down"], 32 * MB)
        self.assertLess(10 * MB, truth["up"])
        self.assertEqual(self.counters(program), truth)
        self.assertAlmostEqual(program.date_value("date"), store_days(datetime.datetime.now()), delta=1 / 1440)

    def test_closes_the_day_at_seven_past_one_and_the_missed_days_later(self):
        clock, balloons, program = self.clocked_program()
        day = datetime.date(2026, 12, 11)
        at = lambda d, hms: datetime.datetime.combine(day + datetime.timedelta(days=d), datetime.time(*hms))

        clock.set(at(0, (6, 59, 0)))
        program.start()
        self.wait_ready(program)
        self.log_in(program)
        self.campus.traffic("outside", 3 * MB)
        self.campus.traffic("outside", 1 * MB, up=True)
        before = self.settled_counters(program)
        last_transfer = program.date_value("date")
        self.assertGreater(before["down"], 2 * MB)
        self.assertEqual(date_text(last_transfer)[:16], "11.12.2026 06:59")
        logins = len([r for r in self.campus.requests("login") if r["form"].get("action") == "Login"])

        # 07:01: the closing writes the day under its period, resets and logs in again.
        clock.set(at(0, (7, 0, 57)))
        harness.wait_for(program.read_log, timeout=30, what="the day's record")
        balloons.wait(("Login erfolgreich", "Sie sind jetzt wieder online."))
        self.assertEqual(program.read_log(),
                         record(day - datetime.timedelta(days=1), date_text(last_transfer), before["down"],
                                before["up"]))
        self.assertEqual(self.counters(program), {"down": 0, "up": 0})
        self.assertEqual(date_text(program.date_value("date"))[:16], "11.12.2026 07:01")
        relogins = [r for r in self.campus.requests("login") if r["form"].get("action") == "Login"]
        self.assertEqual(len(relogins), logins + 1)
        self.assertTrue(self.campus.ping())
        self.campus.traffic("outside", 2 * MB)
        self.stop(program)

        # Three days later, 09:00: the day closed at 07:01 holds what came after the closing; the two
        # days without the program come with zeros.
        closed = self.counters(program)
        closed_last = program.date_value("date")
        self.assertGreater(closed["down"], 2 * MB)
        log = program.read_log()
        clock.set(at(3, (9, 0, 0)))
        program.start()
        self.wait_ready(program)
        harness.wait_for(lambda: len(program.read_log()) > len(log), timeout=20, what="the missed days' records")
        self.assertEqual(program.read_log()[len(log):],
                         record(day, date_text(closed_last), closed["down"], closed["up"])
                         + record(at(1, (0, 0, 0)), "none", 0, 0) + record(at(2, (0, 0, 0)), "none", 0, 0))
        self.assertEqual(self.counters(program), {"down": 0, "up": 0})
        self.assertEqual(date_text(program.date_value("date"))[:16], "14.12.2026 09:00")

        # The computer sleeps from 09:00 through the next 07:01 to 10:00 the day after: the first
        # hand-over or alarm check closes both days before new traffic counts.
        self.log_in(program)
        self.campus.traffic("outside", 1 * MB)
        asleep = self.settled_counters(program)
        asleep_last = program.date_value("date")
        log = program.read_log()
        clock.set(at(5, (10, 0, 0)))
        harness.wait_for(lambda: len(program.read_log()) > len(log), timeout=20, what="the overdue records")
        time.sleep(1)
        self.assertEqual(program.read_log()[len(log):],
                         record(at(3, (0, 0, 0)), date_text(asleep_last), asleep["down"], asleep["up"])
                         + record(at(4, (0, 0, 0)), "none", 0, 0))
        self.assertEqual(self.counters(program), {"down": 0, "up": 0})
        self.stop(program)

    def test_sleep_after_traffic_between_seven_and_seven_past_one_still_closes_the_day(self):
        clock, balloons, program = self.clocked_program()
        day = datetime.date(2026, 12, 11)
        at = lambda hms: datetime.datetime.combine(day, datetime.time(*hms))

        clock.set(at((6, 59, 0)))
        program.start()
        self.wait_ready(program)
        self.log_in(program)
        # Traffic at 07:00:20 already carries the new accounting day's date; then the computer sleeps
        # through 07:01 until 09:00.
        clock.set(at((7, 0, 20)))
        time.sleep(1)
        self.campus.traffic("outside", 4 * MB)
        before = self.settled_counters(program)
        last_transfer = program.date_value("date")
        self.assertEqual(date_text(last_transfer)[:16], "11.12.2026 07:00")
        self.assertEqual(program.read_log(), None)
        clock.set(at((9, 0, 0)))
        harness.wait_for(program.read_log, timeout=30, what="the overdue record")
        balloons.wait(("Login erfolgreich", "Sie sind jetzt wieder online."))
        self.assertEqual(program.read_log(), record(day, date_text(last_transfer), before["down"], before["up"]))

        # The new day holds only its own traffic (and what the capture thread still held back).
        self.campus.traffic("outside", 2 * MB)
        self.stop(program)
        after = self.counters(program)
        self.assertLess(2 * MB, after["down"])
        self.assertLess(after["down"], 2.5 * MB)
        self.assertEqual(program.read_log(), record(day, date_text(last_transfer), before["down"], before["up"]))

    def test_a_wake_before_seven_past_one_closes_the_days_slept_and_a_restart_closes_the_closing_minute(self):
        clock, balloons, program = self.clocked_program()
        friday = datetime.date(2026, 12, 11)
        at = lambda d, hms: datetime.datetime.combine(friday + datetime.timedelta(days=d), datetime.time(*hms))

        # Friday evening with 690 MB counted; the lid is shut until Monday 06:30.
        program.seed_int64("downloaded", 690 * MB)
        program.seed_date("date", store_days(at(0, (17, 59, 0))))
        clock.set(at(0, (18, 0, 0)))
        program.start()
        self.wait_ready(program)
        self.log_in(program)
        self.campus.traffic("outside", 1 * MB)
        before = self.settled_counters(program)
        last_transfer = program.date_value("date")
        clock.set(at(3, (6, 30, 0)))
        harness.wait_for(program.read_log, timeout=30, what="the records of the days slept")
        self.assertEqual(program.read_log(), record(friday, date_text(last_transfer), before["down"], before["up"])
                         + record(at(1, (0, 0, 0)), "none", 0, 0))
        balloons.wait(("Login erfolgreich", "Sie sind jetzt wieder online."))
        # Monday morning's bytes stand alone, far from the limit.
        self.campus.traffic("outside", 20 * MB)
        self.assertLess(self.settled_counters(program)["down"], 25 * MB)

        # Traffic at 07:00:15, then the program ends before 07:01 and starts again at 09:00: the start
        # closes what the closing minute would have.
        clock.set(at(3, (7, 0, 15)))
        time.sleep(1)
        self.campus.traffic("outside", 2 * MB)
        self.stop(program)
        minute = self.counters(program)
        minute_last = program.date_value("date")
        self.assertEqual(date_text(minute_last)[:16], "14.12.2026 07:00")
        self.assertNotIn("Downloadlimit überschritten!", [b[0] for b in balloons.balloons()])
        log = program.read_log()
        clock.set(at(3, (9, 0, 0)))
        program.start()
        self.wait_ready(program)
        harness.wait_for(lambda: len(program.read_log()) > len(log), timeout=20, what="the closing at the start")
        self.assertEqual(program.read_log()[len(log):],
                         record(at(3, (0, 0, 0)), date_text(minute_last), minute["down"], minute["up"]))
        self.assertEqual(self.counters(program), {"down": 0, "up": 0})
        self.stop(program)
        # Nothing lost or counted twice across the closings: the records and what the last run counted
        # (its login's exchanges) hold exactly what came.
        rest = self.counters(program)
        self.assertEqual({k: before[k] + minute[k] + rest[k] for k in ("down", "up")},
                         {"down": self.campus.truth()["down"] + 690 * MB, "up": self.campus.truth()["up"]})

    def test_limit_path_ends_in_one_power_request_that_forces_nothing(self):
        cases = [
            # (limit action in the tray menu, the countdown's text, what logind is asked)
            ("neustarten", r"^Computer wird neugestartet\.\.\.$", ("Reboot", "False")),
            ("runterfahren", r"^Computer wird heruntergefahrt\.\.\.$", ("PowerOff", "False")),
        ]
        for item, countdown, request in cases:
            with self.subTest(item):
                self.campus.fail("login", "ok")
                self.campus.drop()
                self.campus.reset()
                self.run_limit_path(item, countdown, request)

    def run_limit_path(self, item, countdown, request):
        """One program from its start to the request at the end of the countdown; all of it ends here,
        so that the next row starts afresh."""
        with contextlib.ExitStack() as row:
            logind = harness.LogindMock()
            row.callback(logind.close)
            desktop = harness.Desktop()
            row.callback(desktop.close)
            balloons = harness.BalloonWatch(desktop)
            row.callback(balloons.close)
            program = harness.Program(self.campus, desktop, env={"DBUS_SYSTEM_BUS_ADDRESS": logind.address})
            row.callback(program.close)
            # Taken while the program still runs: the callbacks run last-in first-out.
            row.callback(lambda: desktop.screenshot(os.path.join(self.artifacts, f"end-{item}.png")))
            program.seed_credentials("demo", "demo1234")
            program.seed_int64("downloaded", 640 * MB)
            program.seed_date("date", store_days(datetime.datetime.now()))
            program.start()
            self.wait_ready(program)
            self.log_in(program)

            # The limit action lives only in the tray menu.
            pid = program.proc.pid
            before = set(desktop.popups(pid))
            desktop.click_tray(button=3)
            menu = harness.click_menu_item(desktop, "Überschreitung", pid=pid)
            harness.wait_for(lambda: set(desktop.popups(pid)) - before - {menu}, what="the submenu")
            desktop.screenshot(os.path.join(self.artifacts, f"submenu-{item}.png"))
            harness.click_menu_item(desktop, item, pid=pid)
            harness.wait_for(lambda: set(desktop.popups(pid)) <= before, what="the menu to close")

            login = ("Login erfolgreich", "Sie sind jetzt online.")
            warning = ("Vorsicht mit dem Download!", "Sie können nur noch 50MB gefahrlos downloaden!")
            over = ("Downloadlimit überschritten!", "Sie haben mehr als 700MB gedownloaded!")
            self.campus.traffic("outside", 20 * MB)
            balloons.wait(warning[0])
            # Still under the limit: no second warning.
            self.campus.traffic("outside", 5 * MB)
            self.settled_counters(program)
            self.assertEqual(balloons.balloons(), [login, warning])

            # The rest crosses 700 MB; the logout closes the portal under it, so it never finishes. A slow
            # logout keeps the over-limit balloon up long enough for the accessibility bus to read it.
            self.campus.fail("login", "delay:2")
            rest = subprocess.Popen([harness.CAMPUSCTL, "--name", self.campus.name, "--build", self.campus.build,
                                     "traffic", "outside", str(45 * MB)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=harness.clean_env())
            row.callback(lambda: rest.poll() is None and (rest.kill(), rest.wait()))
            harness.wait_for(lambda: self.showing(desktop, countdown), timeout=30, interval=0.5,
                             what="the countdown")
            desktop.screenshot(os.path.join(self.artifacts, f"countdown-{item}.png"))
            balloons.wait("Logout erfolgreich")
            self.assertEqual(balloons.balloons(),
                             [login, warning, over, ("Logout erfolgreich", "Sie sind jetzt offline.")])
            self.assertGreater(program.int64_value("downloaded"), 700 * MB)
            posts = [r["form"].get("action") for r in self.campus.requests("login") if r["method"] == "POST"]
            self.assertEqual(posts, ["Login", "Logout"])
            self.assertFalse(self.campus.ping(), "still logged in after the limit")
            self.assertEqual(logind.calls(), [])

            # Twenty seconds after the start of the countdown.
            harness.wait_for(logind.calls, timeout=30, what="the power request")
            harness.absent_throughout(2, lambda: logind.calls()[1:], "a second power request")
            self.assertEqual(logind.calls(), [request])
            self.assertEqual(self.showing(desktop, countdown), [])
            self.assertTrue(program.running())

    def test_normal_user_with_installed_capabilities_counts_exactly(self):
        user = harness.ensure_user(self, STUDENT_USER)
        binary = self.install()
        helper = os.path.join(os.path.dirname(binary), "..", "libexec", "zepa-monitor", "zepa-capture")
        helper = os.path.realpath(helper)
        # The helper holds the one capability; the program none.
        self.assertEqual(subprocess.run(["getcap", binary], capture_output=True, text=True).stdout, "")
        getcap = subprocess.run(["getcap", helper], capture_output=True, text=True).stdout
        self.assertEqual(getcap.split(), [helper, "cap_net_raw=ep"])

        program = harness.counts_exactly_as_a_normal_user(self, self.campus, binary, user, 8 * MB, 3 * MB)
        self.assertEqual(program.helper_binaries, {helper})

    def test_the_capture_helper_run_by_hand_gives_a_user_nothing_more(self):
        user = harness.ensure_user(self, STUDENT_USER)
        binary = self.install()
        helper = os.path.realpath(os.path.join(os.path.dirname(binary), "..", "libexec", "zepa-monitor",
                                               "zepa-capture"))
        commands = REFUSED + ["open up 10.0.1.23", "open down 10.0.1.23", "open up 10.0.1.99",
                              "echo 198.18.0.1"]
        wrapper = subprocess.Popen(self.campus.exec_prefix(user) + ["/usr/bin/python3", "-c",
                                                                    HOSTILE_USER_OF_THE_HELPER, helper,
                                                                    json.dumps(commands)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=harness.clean_env())
        self.addCleanup(lambda: wrapper.poll() is None and (wrapper.kill(), wrapper.wait()))
        line = wrapper.stdout.readline()
        self.assertTrue(line, wrapper.stderr.read() if wrapper.poll() is not None else "no findings")
        found = json.loads(line)

        # Arguments and a standard input of the user's are refused with a line, before anything opens.
        self.assertEqual(found["arguments"][0], 2)
        self.assertIn("nimmt keine Argumente", found["arguments"][2])
        self.assertEqual(found["pipe"][0], 2)
        self.assertIn("nur von ZEPA-Monitor zu starten", found["pipe"][2])
        self.assertEqual(found["pipe"][1], "")

        answers = found["answers"]
        for command, answer in zip(REFUSED, answers):
            self.assertRegex(answer, r"^(refused|failed adapter): ", command)
        # The campus adapter of the student's computer, for one direction only, and the echo it exists for.
        self.assertEqual(answers[len(REFUSED)], "opened eth0")
        self.assertEqual(answers[len(REFUSED) + 1], "refused: this helper counts the other direction")
        self.assertRegex(answers[len(REFUSED) + 2], r"^failed adapter: ")
        self.assertIn(answers[len(REFUSED) + 3], ("echo 0", "echo 1"))

        # What it kept of its start: no environment, no inherited file, cap_net_raw alone.
        pid = found["pid"]
        self.assertEqual(open(f"/proc/{pid}/environ", "rb").read(), b"")
        descriptors = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        self.assertNotIn(found["leak"], descriptors)
        self.assertEqual([target for fd, target in descriptors.items()
                          if fd > 2 and not target.startswith(("socket:", "anon_inode:"))], [])
        caps = harness.capabilities(pid)
        self.assertEqual((caps["CapPrm"], caps["CapEff"], caps["CapInh"], caps["CapAmb"]),
                         (harness.CAP_NET_RAW, harness.CAP_NET_RAW, 0, 0))

        # Its parent's end closes: it ends at once.
        wrapper.stdin.write("\n")
        wrapper.stdin.flush()
        ended = json.loads(wrapper.stdout.readline())
        self.assertEqual(ended["code"], 0)
        self.assertLess(ended["ended"], 1.0)
        self.assertEqual(wrapper.wait(timeout=10), 0, wrapper.stderr.read())

    def install(self):
        """The install step into a folder of its own; returns the installed program."""
        root = tempfile.mkdtemp(prefix="zepa-install-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.chmod(root, 0o755)
        env = harness.clean_env()
        env["DESTDIR"] = root
        result = subprocess.run(["cmake", "--install", harness.BUILD], env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("setcap failed", result.stderr)
        found = glob.glob(os.path.join(root, "**", "bin", "zepa-monitor"), recursive=True)
        self.assertEqual(len(found), 1, found)
        for dirpath, _, _ in os.walk(root):
            os.chmod(dirpath, 0o755)
        return found[0]


if __name__ == "__main__":
    unittest.main()
