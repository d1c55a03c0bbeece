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

    def wake(self):
        """A suspend and the wake after it; returns when the computer woke (time.time())."""
        self.logind.prepare_for_sleep(True)
        woke = time.time()
        self.logind.prepare_for_sleep(False)
        return woke

    def relogin_rounds(self, rounds):
        """Logged in with "Bleib ständig online", each round drops the student and runs its event, which
        returns when it happened (time.time()); a re-login must follow. Prints the seconds from the event
        to the login server's receipt of the login."""
        program = self.start(keepalive=True)
        balloons = harness.BalloonWatch(self.desktop)
        for count, (label, event) in enumerate(rounds, start=2):
            self.dropped()
            since = event()
            harness.wait_for(lambda: self.logins() == count, timeout=30, interval=0.2, what=f"the re-login {label}")
            print(f"\n  re-login {label}: {self.login_times()[count - 1] - since:.2f} s", flush=True)
            harness.wait_for(self.campus.ping, timeout=10, what="the portal open again")
            balloons.wait(RELOGIN)
        # One check per event: no second login, and no balloon of a check that ran while the link was away.
        time.sleep(3)
        self.assertEqual(self.logins(), 1 + len(rounds))
        self.assertEqual(balloons.balloons(), [RELOGIN] * len(rounds))
        self.assertTrue(program.running(), program.output())

    def test_wake_from_sleep_logs_in_again_at_once(self):
        self.relogin_rounds([("after the wake 1", self.wake), ("after the wake 2", self.wake)])

    def test_adapter_back_logs_in_again_once_also_when_it_flaps_at_a_wake(self):
        def wake_amid_flaps():
            self.logind.prepare_for_sleep(False)
            return self.link_flaps(3)

        self.relogin_rounds([("after the link came back", lambda: self.link_flaps(1)),
                             ("after the last of flaps amid a wake", wake_amid_flaps)])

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
