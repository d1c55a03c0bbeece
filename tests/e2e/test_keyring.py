"""The remembered password in the desktop's keyring (gnome-keyring on the scenario's session bus) with
the real program in the simulated campus: checked through another keyring client, the login server's
record and every byte the store keeps on disk."""

import datetime
import os
import signal
import time
import unittest

import harness

LOGIN, PASSWORD = "anna", "geheim12"
LABEL = "ZEPA-Monitor: Passwort für anna"
MB = 1 << 20
SETTINGS = "^Einstellungen$"


class KeyringScenario(harness.CampusScenario):
    def login_bodies(self):
        return [r["body"] for r in self.campus.requests("login") if r["method"] == "POST"]

    def store_bytes(self, program):
        """The store's file, its journal and whatever waits beside them."""
        data = b""
        for folder, _, names in os.walk(os.path.dirname(program.store)):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    data += f.read()
        return data


class KeyringTest(KeyringScenario):
    def test_remembered_password_lives_in_the_keyring_and_serves_the_relogin_after_a_restart(self):
        self.desktop.start_keyring()
        self.campus.account("add", LOGIN, PASSWORD)
        # Midday, so that the keep-alive's jump cannot meet the daily closing at 07:01.
        clock = harness.JumpingClock(self.desktop.dir,
                                     start=datetime.datetime.combine(datetime.date.today(), datetime.time(12, 0)))
        program = self.program()
        program.seed_int("s_autologin", 1)
        program.seed_int("s_keepalive", 1)
        program.start(prefix=clock.prefix())

        dialog = self.desktop.wait_window("^ZEPA Login$", pid=program.proc.pid, timeout=20)
        harness.type_text(self.desktop, LOGIN, window=dialog)
        self.desktop.key("Tab")
        harness.type_text(self.desktop, PASSWORD)
        self.desktop.key("Tab", "space")  # "Passwort merken"
        self.desktop.key("Return")
        harness.wait_balloon(self.desktop, "Login erfolgreich")
        self.assertEqual(self.desktop.secret(server=LABEL, user=LOGIN), PASSWORD.encode())
        self.assertEqual(program.int_value("s_keyring"), 1)

        # The second run takes the password from the keyring, logs in at start and again after a drop.
        program.stop()
        self.campus.drop()
        program.start(prefix=clock.prefix())
        harness.wait_balloon(self.desktop, "Login erfolgreich")
        self.assertEqual(program.windows(name="^ZEPA Login$"), [])
        logins = len(self.login_bodies())
        self.campus.drop()
        clock.jump(11 * 60)
        harness.wait_for(lambda: len(self.login_bodies()) == logins + 1, timeout=20, what="the re-login")
        self.assertEqual(harness.wait_balloon(self.desktop, "Verbindung erneut"),
                         ("Verbindung erneut", "Sie sind jetzt wieder online."))
        self.assertEqual(self.login_bodies()[-1], f"username={LOGIN}&password={PASSWORD}&action=Login")

        # The store keeps the login ID with an empty password, and no byte of the real one.
        _, empty = harness.encode_credentials(LOGIN.encode(), b"")
        self.assertEqual(program.values()["s_passwd"], (harness.REG_BINARY, empty))
        data = self.store_bytes(program)
        for needle in (PASSWORD.encode(), *harness.encode_credentials(LOGIN.encode(), PASSWORD.encode())):
            self.assertNotIn(needle, data)
        self.assertTrue(program.running(), program.output())


class KeyringExitTest(KeyringScenario):
    """SIGTERM while the keyring has not answered (gnome-keyring stopped with SIGSTOP): the program ends at
    once, saves its counters, and the store keeps the password scrambled exactly until the keyring has
    confirmed it."""

    def stopped_keyring(self):
        keyring = self.desktop.start_keyring()
        self.addCleanup(os.kill, keyring.pid, signal.SIGCONT)
        return keyring

    def counters(self, program):
        return {"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}

    def end_with_sigterm(self, program):
        started = time.monotonic()
        program.stop(timeout=3)
        self.assertLess(time.monotonic() - started, 3)

    def assert_kept_scrambled(self, program, password):
        self.assertNotEqual(program.int_value("s_keyring"), 1)
        loginid, passwd = harness.encode_credentials(LOGIN.encode(), password.encode())
        self.assertEqual(program.values()["s_loginid"], (harness.REG_BINARY, loginid))
        self.assertEqual(program.values()["s_passwd"], (harness.REG_BINARY, passwd))

    def assert_only_in_the_keyring(self, program, password):
        self.assertEqual(program.int_value("s_keyring"), 1)
        self.assertEqual(self.desktop.secret(server=LABEL, user=LOGIN), password.encode())
        data = self.store_bytes(program)
        for needle in (password.encode(), *harness.encode_credentials(LOGIN.encode(), password.encode())):
            self.assertNotIn(needle, data)

    def test_sigterm_while_the_start_moves_the_password_into_a_stopped_keyring(self):
        self.campus.account("add", LOGIN, PASSWORD)
        keyring = self.stopped_keyring()
        program = self.program()
        program.seed_credentials(LOGIN, PASSWORD)
        program.seed_int("s_autologin", 1)
        # Today's counters: a start on a later accounting day would close them.
        counters = {"down": 7 * MB, "up": 2 * MB}
        program.seed_int64("downloaded", counters["down"])
        program.seed_int64("uploaded", counters["up"])
        program.seed_date("date", (datetime.datetime.now() - datetime.datetime(1899, 12, 30)).total_seconds() / 86400)
        os.kill(keyring.pid, signal.SIGSTOP)
        program.start()
        # The keyring holds neither the start's login, which the scrambled password serves, nor the count,
        # nor the answers to a second start, nor the tray menu.
        started = time.monotonic()
        harness.wait_balloon(self.desktop, "Login erfolgreich", timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(self.login_bodies(), [f"username={LOGIN}&password={PASSWORD}&action=Login"])
        self.assertEqual(program.command("/STATUS").returncode, 0, program.output())
        harness.choose_tray_item(self.desktop, program.proc.pid, "Einstellungen")
        self.desktop.wait_window(SETTINGS, pid=program.proc.pid)
        # Its OK stores nothing while the password waits to move.
        self.assertNotIn("enabled", self.ok_button().get("states", []))
        self.end_with_sigterm(program)
        # Saved, with the login's own few exchanges on top.
        saved = self.counters(program)
        for way in ("down", "up"):
            self.assertTrue(counters[way] <= saved[way] < counters[way] + 64 * 1024, (way, saved, counters))
        self.assert_kept_scrambled(program, PASSWORD)

        # With the keyring back, the next start moves it after all and logs in with it.
        os.kill(keyring.pid, signal.SIGCONT)
        self.campus.drop()
        program.start()
        harness.wait_balloon(self.desktop, "Login erfolgreich")
        self.assertEqual(self.login_bodies(), [f"username={LOGIN}&password={PASSWORD}&action=Login"] * 2)
        harness.wait_for(lambda: program.int_value("s_keyring") == 1, timeout=20, what="the password moved")
        self.end_with_sigterm(program)
        self.assert_only_in_the_keyring(program, PASSWORD)

    def test_with_the_password_only_in_a_stopped_keyring_the_login_waits_and_nothing_else_does(self):
        self.campus.account("add", LOGIN, PASSWORD)
        keyring = self.stopped_keyring()
        program = self.program()
        program.seed_credentials(LOGIN, PASSWORD)
        program.start()
        harness.wait_for(lambda: program.int_value("s_keyring") == 1, timeout=20, what="the password moved")
        self.end_with_sigterm(program)
        self.assert_only_in_the_keyring(program, PASSWORD)
        counters = {"down": 5 * MB, "up": MB}
        program.seed_int64("downloaded", counters["down"])
        program.seed_int64("uploaded", counters["up"])
        program.seed_date("date", (datetime.datetime.now() - datetime.datetime(1899, 12, 30)).total_seconds() / 86400)
        os.kill(keyring.pid, signal.SIGSTOP)

        with self.subTest("Beenden while the start's login waits"):
            program.seed_int("s_autologin", 1)
            program.start()
            program.wait_ready()
            self.assertEqual(program.command("/STATUS").returncode, 0, program.output())
            time.sleep(1)
            self.assertEqual(self.login_bodies(), [])
            harness.choose_tray_item(self.desktop, program.proc.pid, "Beenden", logged_in=False)
            started = time.monotonic()
            self.assertEqual(program.wait_exit(timeout=3), 0, program.output())
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(self.counters(program), counters)

        with self.subTest("the tray's login while the keyring is asked"):
            program.seed_int("s_autologin", 0)
            program.start()
            program.wait_ready()
            harness.choose_tray_item(self.desktop, program.proc.pid, "LogInOut", logged_in=False)
            time.sleep(1)
            # It waits for the keyring's password: no login dialog, nothing sent yet.
            self.assertEqual(program.windows(name="^ZEPA Login$"), [])
            self.assertEqual(self.login_bodies(), [])
            os.kill(keyring.pid, signal.SIGCONT)
            harness.wait_balloon(self.desktop, "Login erfolgreich")
            self.assertEqual(self.login_bodies(), [f"username={LOGIN}&password={PASSWORD}&action=Login"])
            self.end_with_sigterm(program)

    def settings_ok(self, program, password, logged_in):
        """The settings dialog from the tray, with the login ID and `password` typed, and OK clicked."""
        harness.choose_tray_item(self.desktop, program.proc.pid, "Einstellungen", logged_in=logged_in)
        self.desktop.wait_window(SETTINGS, pid=program.proc.pid)
        harness.click_accessible(self.desktop, SETTINGS, "text")
        self.desktop.key("ctrl+a", "BackSpace")
        harness.type_text(self.desktop, LOGIN)
        harness.click_accessible(self.desktop, SETTINGS, "password text")
        self.desktop.key("ctrl+a", "BackSpace")
        harness.type_text(self.desktop, password)
        self.assertIn("enabled", self.ok_button().get("states", []))
        harness.click_accessible(self.desktop, SETTINGS, "push button", "^OK$")

    def ok_button(self):
        dialog = self.desktop.wait_accessible(name=SETTINGS, role="dialog")[0]
        return harness.find_accessible(dialog, role="push button", name="^OK$")[0]

    def sigterm_with_the_settings_dialog_open(self, pending):
        """The password saved in the settings, the program logged in with it and counting; then the dialog
        open again (with a second password's save waiting for a stopped keyring when pending) and
        SIGTERM."""
        self.campus.account("add", LOGIN, PASSWORD)
        keyring = self.stopped_keyring()
        program = self.program()
        program.start()
        program.wait_ready()
        self.settings_ok(program, PASSWORD, logged_in=False)
        harness.wait_for(lambda: not program.windows(name=SETTINGS), what="the dialog to close")
        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())
        self.assertTrue(self.campus.ping(), "the portal did not open")
        self.campus.traffic("outside", 3 * MB)
        self.campus.traffic("outside", MB, up=True)
        if pending:
            os.kill(keyring.pid, signal.SIGSTOP)
            self.settings_ok(program, "neu12345", logged_in=True)
            time.sleep(1)
            # The dialog stays until the keyring answers, and its OK takes no second click.
            self.assertTrue(program.windows(name=SETTINGS))
            self.assertNotIn("enabled", self.ok_button().get("states", []))
            harness.click_accessible(self.desktop, SETTINGS, "push button", "^OK$")
        else:
            harness.choose_tray_item(self.desktop, program.proc.pid, "Einstellungen")
            self.desktop.wait_window(SETTINGS, pid=program.proc.pid)
        self.end_with_sigterm(program)
        truth = self.campus.truth()
        self.assertGreater(truth["down"], 3 * MB)
        self.assertEqual(self.counters(program), truth)
        return program

    def test_sigterm_with_the_settings_dialog_open(self):
        program = self.sigterm_with_the_settings_dialog_open(pending=False)
        self.assert_only_in_the_keyring(program, PASSWORD)

    def test_sigterm_while_the_settings_dialog_saves_into_a_stopped_keyring(self):
        program = self.sigterm_with_the_settings_dialog_open(pending=True)
        # The new password, which the keyring never confirmed, stays scrambled in the store.
        self.assert_kept_scrambled(program, "neu12345")


if __name__ == "__main__":
    unittest.main()
