"""Hostile campus servers against the real program: every operation ends within its limit with the
German message the user must see, the GUI keeps answering meanwhile, nothing wrong is stored, and
the next operation after the server is back works. bench/hostile measures the whole matrix;
test_access has the stalled, endless and trickling login servers."""

import os
import re
import time
import unittest

import harness

PUBLIC = "198.18.255.1"
CAP = "Die Antwort des Servers ist zu groß (mehr als 4 MiB) und wurde verworfen."
# The text exchanges' overall limit ends a trickle (its length is the program's to choose).
TEXT_LIMIT = r"Operation timed out after \d+ milliseconds with \d+ bytes received"


class HostileTest(harness.CampusScenario):
    def start(self, autologin, **ints):
        program = self.program()
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autologin", int(autologin))
        for name, value in ints.items():
            program.seed_int(name, value)
        self.balloons = harness.BalloonWatch(self.desktop)
        self.addCleanup(self.balloons.close)
        program.start()
        return program

    def next_balloon(self, seen, timeout=20):
        """The first balloon after the seen ones."""
        return harness.wait_for(lambda: self.balloons.balloons()[seen:seen + 1], timeout=timeout, interval=0.2,
                                what="a balloon")[0]

    def pointer_away(self):
        """xdotool's synchronous move to the tray icon waits some 15 s when the pointer is there already."""
        self.desktop.xdotool("mousemove", "10", "10")
        time.sleep(0.2)

    def assert_gui_answers(self, program, busy):
        """The tray menu opens at once while busy() holds. (Forwarded commands wait for the one that
        runs, by design, so they cannot show it.)"""
        self.assertTrue(busy(), "the operation ended before the GUI could be tried")
        # Balloons and the tray's own windows are popups too: the menu is the one that comes.
        before = set(self.desktop.popups(program.proc.pid))
        self.pointer_away()
        started = time.monotonic()
        self.desktop.click_tray(button=3)
        menu = harness.wait_for(lambda: set(self.desktop.popups(program.proc.pid)) - before, timeout=10,
                                interval=0.1, what="the tray menu")
        took = time.monotonic() - started
        self.desktop.key("Escape")
        harness.wait_for(lambda: not menu & set(self.desktop.popups(program.proc.pid)), timeout=10,
                         what="the menu to close")
        self.assertTrue(busy(), "the operation ended while the GUI was tried")
        self.assertLess(took, 5, "the GUI did not answer during the operation")

    def test_login_against_a_broken_answer_or_a_refused_certificate(self):
        program = self.start(autologin=False)
        harness.wait_for(lambda: program.value("downloaded") is not None, timeout=20, what="the start")
        time.sleep(1)
        cases = [
            # (mode, the balloon's text, the portal open afterwards). Stalled, endless and trickling
            # login servers: test_access. The texts differ from case to case, so a balloon left from
            # the case before cannot pass.
            # The server logged the student in before the connection broke off.
            ("cut", r"transfer closed with \d+ bytes remaining to read", True),
            ("wrong-host", re.escape("SSL: no alternative certificate subject name matches target host name "
                                     "'login.zepa.example'"), False),
            ("expired", re.escape("SSL certificate problem: certificate has expired"), False),
        ]
        for mode, text, online in cases:
            with self.subTest(mode):
                self.campus.fail("login", mode)
                seen = len(self.balloons.balloons())
                try:
                    started = time.monotonic()
                    self.assertEqual(program.command("/LOGIN", timeout=30).returncode, 0)
                    took = time.monotonic() - started
                    print(f"\n  login x {mode}: ended after {took:.1f} s", flush=True)
                    title, shown = self.next_balloon(seen)
                    self.assertEqual(title, "Login Fehler")
                    self.assertRegex(shown, f"^{text}$")
                    self.assertEqual(self.campus.ping(), online)
                    self.assertTrue(program.running(), program.output())
                    self.desktop.screenshot(os.path.join(self.artifacts, f"login-{mode}.png"))
                finally:
                    self.campus.fail("login", "ok")
                    self.campus.drop()
        seen = len(self.balloons.balloons())
        self.assertEqual(program.command("/LOGIN").returncode, 0)
        # It waits for the last error balloon's 20 seconds.
        self.assertEqual(self.next_balloon(seen, timeout=40), ("Login erfolgreich", "Sie sind jetzt online."))
        self.assertTrue(self.campus.ping())

    def notice_text(self):
        node = self.desktop.wait_accessible(name=r"^RZ Mitteilung \(RZText\)$", role="filler")[0]
        return harness.find_accessible(node, role="text")[0]["text"]

    def test_address_notice_and_chart_against_hostile_servers(self):
        self.campus.fail("echo1", "down")
        self.campus.fail("notice", "trickle")
        program = self.start(autologin=True, s_autorztext=1)

        # The first echo service refuses: the address comes from the second.
        self.assertEqual(self.next_balloon(0), ("Login erfolgreich", "Sie sind jetzt online."))
        harness.wait_for(lambda: self.campus.requests("notice"), timeout=20, what="the notice check")
        asked = time.monotonic()
        self.assertEqual(harness.tray_tooltip_now(self.desktop).split("\n"), ["ZEPA-Monitor", "10.0.1.23", PUBLIC])
        self.assertEqual([r["client"] for r in self.campus.requests("echo2")], [PUBLIC])
        self.assertEqual(self.campus.requests("echo1"), [])

        # The notice check trickles on; the GUI answers meanwhile, and nothing is announced.
        self.assert_gui_answers(program, lambda: time.monotonic() - asked < 35)
        time.sleep(max(0.0, 50 - (time.monotonic() - asked)))
        self.assertNotIn("RZText", [b[0] for b in self.balloons.balloons()])

        # The menu item fetches afresh and shows what came: the error, within the limit.
        self.pointer_away()
        started = time.monotonic()
        harness.choose_tray_item(self.desktop, program.proc.pid, "RZ Mitteilung")
        window = self.desktop.wait_window(r"^RZ Mitteilung \(RZText\)$", pid=program.proc.pid, timeout=60)
        took = time.monotonic() - started
        print(f"\n  notice x trickle: the window after {took:.1f} s", flush=True)
        self.assertLess(took, 55)
        self.assertRegex(self.notice_text(), f"^Fehler:\n\n{TEXT_LIMIT}$")
        self.desktop.screenshot(os.path.join(self.artifacts, "notice-trickle.png"), window)
        self.assertIsNone(program.value("last_rztext"))
        self.campus.fail("notice", "ok")
        harness.click_accessible(self.desktop, r"^RZ Mitteilung \(RZText\)$", "push button", "^Aktualisieren$")
        harness.wait_for(lambda: self.notice_text().startswith(" RZTEXT"), timeout=15, what="the notice")
        self.desktop.key("Escape", window=window)

        # A chart server that streams zero bytes: the window says so once the cap is reached.
        self.campus.fail("statistic", "zeros")
        self.pointer_away()
        started = time.monotonic()
        harness.choose_tray_item(self.desktop, program.proc.pid, "Umsatzstatistik")
        alert = self.desktop.wait_accessible(role="alert", timeout=30)[0]
        took = time.monotonic() - started
        self.assertEqual([n["name"] for n in harness.find_accessible(alert, role="label")], [CAP])
        print(f"\n  statistic x zeros: the message after {took:.1f} s", flush=True)
        self.desktop.screenshot(os.path.join(self.artifacts, "statistic-zeros.png"))
        self.desktop.key("Return")
        self.campus.fail("statistic", "ok")
        harness.click_accessible(self.desktop, "^Umsatzstatistik$", "push button", "^Aktualisieren$")

        def chart_shown():
            node = self.desktop.wait_accessible(name="^Umsatzstatistik$", role="filler")[0]
            return [n for n in harness.find_accessible(node, role="image")
                    if n["extents"][2] > 16 and "showing" in n["states"]]
        harness.wait_for(chart_shown, timeout=20, what="the chart")
        harness.absent_throughout(2, lambda: harness.find_accessible(harness.readable_tree(self.desktop), role="alert"),
                                  "a message box")

        # The first echo service back: the next login's address comes from it.
        self.campus.fail("echo1", "ok")
        self.assertEqual(program.command("/LOGOUT").returncode, 0)
        self.assertEqual(program.command("/LOGIN").returncode, 0)
        self.assertEqual([r["client"] for r in self.campus.requests("echo1")], [PUBLIC])
        self.assertTrue(program.running(), program.output())


if __name__ == "__main__":
    unittest.main()
