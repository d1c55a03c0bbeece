"""Back online after sleep and after the campus adapter returns: the real program in the student's
computer, logind's stand-in on a private system bus, the campus's forced disconnection. Checked through
the login server's record, what the portal lets through and the balloons."""

import datetime
import time

import harness

RELOGIN = ("Verbindung erneut", "Sie sind jetzt wieder online.")
LOGIN_BODY = "username=demo&password=demo1234&action=Login"


class WakeTest(harness.CampusScenario):
    def setUp(self):
        super().setUp()
        self.logind = harness.LogindMock()
        self.addCleanup(self.logind.close)

    def start(self, keepalive):
        program = self.program()
        program.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = self.logind.address
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autologin", 1)
        program.seed_int("s_keepalive", int(keepalive))
        program.start()
        harness.wait_balloon(self.desktop, "Login erfolgreich")
        self.assertEqual(self.logins(), 1)
        return program

    def login_times(self):
        """When the login server received each login post, as seconds since the epoch (its own clock)."""
        return [datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
                .replace(tzinfo=datetime.timezone.utc).timestamp()
                for r in self.campus.requests("login") if r["method"] == "POST" and r["body"] == LOGIN_BODY]

    def logins(self):
        return len(self.login_times())

    def link_flaps(self, times):
        """The student's adapter goes down and comes back `times` times in quick succession, its default
        route each time with it, as the network's own configuration would bring it back. Returns when
        it came back the last time (time.time())."""
        flap = (f"ip link set eth0 down && sleep 0.2 && ip link set eth0 up && "
                f"ip route replace default via {self.campus.info['router']} && date +%s.%N && sleep 0.2")
        result = self.campus.run("sh", "-c", " && ".join([flap] * times), check=True)
        return float(result.stdout.split()[-1])

    def dropped(self):
        self.campus.drop()
        self.assertFalse(self.campus.ping(), "the drop closed the portal")

    def wait_relogin(self, count, since, label):
        """Waits for the count-th login post and prints the seconds from `since` (time.time()) to its arrival."""
        harness.wait_for(lambda: self.logins() == count, timeout=30, interval=0.2, what=f"the re-login {label}")
        seconds = self.login_times()[count - 1] - since
        print(f"\n  re-login {label}: {seconds:.2f} s", flush=True)

    def test_wake_from_sleep_logs_in_again_at_once(self):
        program = self.start(keepalive=True)
        balloons = harness.BalloonWatch(self.desktop)
        for round_ in (1, 2):
            self.dropped()
            self.logind.prepare_for_sleep(True)
            woke = time.time()
            self.logind.prepare_for_sleep(False)
            self.wait_relogin(1 + round_, woke, f"after the wake {round_}")
            harness.wait_for(self.campus.ping, timeout=10, what="the portal open again")
            balloons.wait(RELOGIN)
        # One check per wake: no second login, and no balloon of a check that ran while logging in.
        time.sleep(3)
        self.assertEqual(self.logins(), 3)
        self.assertEqual(balloons.balloons(), [RELOGIN, RELOGIN])
        self.assertTrue(program.running(), program.output())

    def test_adapter_back_logs_in_again_once_also_when_it_flaps_at_a_wake(self):
        program = self.start(keepalive=True)
        balloons = harness.BalloonWatch(self.desktop)
        for round_, label in ((1, "after the link came back"), (2, "after the last of flaps amid a wake")):
            self.dropped()
            if round_ == 2:
                self.logind.prepare_for_sleep(False)
            back = self.link_flaps(round_ * 2 - 1)
            self.wait_relogin(1 + round_, back, label)
            harness.wait_for(self.campus.ping, timeout=10, what="the portal open again")
            balloons.wait(RELOGIN)
        time.sleep(3)
        self.assertEqual(self.logins(), 3)
        self.assertEqual(balloons.balloons(), [RELOGIN, RELOGIN])
        self.assertTrue(program.running(), program.output())

    def test_without_staying_online_a_wake_logs_in_nobody(self):
        program = self.start(keepalive=False)
        self.dropped()
        self.logind.prepare_for_sleep(False)
        self.link_flaps(1)
        # Longer than a wake's check would take to come.
        time.sleep(5)
        self.assertEqual(self.logins(), 1)
        self.assertFalse(self.campus.ping())
        self.assertTrue(program.running(), program.output())
