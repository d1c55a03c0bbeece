"""The remembered password in the desktop's keyring (gnome-keyring on the scenario's session bus) with
the real program in the simulated campus: checked through another keyring client, the login server's
record and every byte the store keeps on disk."""

import datetime
import os
import unittest

import harness

LOGIN, PASSWORD = "anna", "geheim12"
LABEL = "ZEPA-Monitor: Passwort für anna"


class KeyringTest(harness.CampusScenario):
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


if __name__ == "__main__":
    unittest.main()
