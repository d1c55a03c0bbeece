"""Bad local input at start: a store the program cannot use is never lost, and the user is told."""

import glob
import os
import signal
import sqlite3
import time
import unittest

import harness


class LocalInputTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.artifacts = harness.artifacts_dir(self.id())
        self.where = harness.ThrowawayNamespace()
        self.addCleanup(self.where.close)

    def start(self, prepare):
        program = harness.Program(self.where, self.desktop)
        self.addCleanup(program.close)
        os.makedirs(os.path.dirname(program.store), mode=0o700, exist_ok=True)
        prepare(program)
        program.start()
        return program

    def alert_text(self):
        alert = self.desktop.wait_accessible(role="alert")[0]
        return "\n".join(node["name"] for node in harness.find_accessible(alert, role="label"))

    def test_store_that_is_no_database_is_kept_aside_and_the_program_goes_on(self):
        garbage = b"no database, but the user's bytes " + bytes(range(256)) * 16

        def write_garbage(program):
            with open(program.store, "wb") as f:
                f.write(garbage)

        program = self.start(write_garbage)
        text = self.alert_text()
        self.assertIn("beschädigt", text)
        self.assertIn("beiseitegelegt", text)
        self.desktop.screenshot(os.path.join(self.artifacts, "moved-aside.png"))
        self.desktop.key("Return")
        harness.wait_for(lambda: program.int64_value("downloaded") == 0, timeout=20,
                         what="the counters written to the fresh store")
        self.assertTrue(program.running(), program.output())
        aside = glob.glob(program.store + ".beschaedigt-*")
        self.assertEqual(len(aside), 1, aside)
        self.assertIn(aside[0], text)
        with open(aside[0], "rb") as f:
            self.assertEqual(f.read(), garbage)

    def test_store_that_cannot_be_opened_ends_the_start_with_its_reason(self):
        def folder_in_its_place(program):
            os.makedirs(program.store)
            with open(os.path.join(program.store, "mine"), "w") as f:
                f.write("the user's")

        program = self.start(folder_in_its_place)
        text = self.alert_text()
        self.assertIn("können nicht geöffnet werden", text)
        self.assertIn("Ordner", text)
        self.assertIn(program.store, text)
        self.desktop.screenshot(os.path.join(self.artifacts, "cannot-open.png"))
        self.desktop.key("Return")
        self.assertEqual(program.wait_exit(timeout=10), 0)
        with open(os.path.join(program.store, "mine")) as f:
            self.assertEqual(f.read(), "the user's")



class LockedStoreTest(unittest.TestCase):
    """Another program holds the store's lock while traffic flows: every counted byte reaches the
    store once the lock ends, and the user hears of the lock once."""

    def setUp(self):
        self.campus = harness.Campus().up()
        self.addCleanup(self.campus.close)
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.artifacts = harness.artifacts_dir(self.id())

    def test_counts_made_while_another_program_locks_the_store_all_reach_it(self):
        # The program ends normally after the lock, or is killed while the lock lasts and started again
        # once it has ended.
        for ending in ("ended after the lock", "killed during the lock"):
            with self.subTest(ending):
                self.count_under_lock(killed=ending.startswith("killed"))

    def count_under_lock(self, killed):
        program = harness.Program(self.campus, self.desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        balloons = harness.BalloonWatch(self.desktop)
        self.addCleanup(balloons.close)
        # The program counts from its login on, the echo exchanges that follow it included.
        truth0 = self.campus.truth()
        program.start()
        harness.wait_for(lambda: program.value("uploaded") is not None, timeout=20, what="the counters")
        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())

        # As the sqlite3 tool holding a transaction open.
        other = sqlite3.connect(program.store, isolation_level=None, timeout=5)
        self.addCleanup(other.close)
        other.execute("BEGIN EXCLUSIVE")
        locked = time.monotonic()
        for _ in range(3):
            self.campus.traffic("outside", 4 << 20)
            self.campus.traffic("outside", 1 << 20, up=True)
        balloons.wait("Einstellungen gesperrt", timeout=40)
        self.assertGreater(time.monotonic() - locked, 9)
        self.assertTrue(program.running(), program.output())
        self.assertEqual(program.int64_value("downloaded"), 0, "the lock did not hold")
        told = [b for b in balloons.balloons() if b[0] == "Einstellungen gesperrt"]
        self.assertEqual(len(told), 1, told)
        self.assertIn("zählt weiter", told[0][1])

        if killed:
            program.proc.kill()
            program.wait_exit(timeout=10)
            self.assertTrue(os.path.exists(program.store + ".wartend"), "nothing kept beside the store")
            other.execute("COMMIT")
            program.start()
            harness.wait_for(lambda: not os.path.exists(program.store + ".wartend"), timeout=20,
                             what="the kept values written at the next start")
        else:
            self.desktop.screenshot(os.path.join(self.artifacts, "locked.png"))
            other.execute("COMMIT")
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(timeout=30), 0, program.output())
        truth = self.campus.truth()
        counted = {"down": truth["down"] - truth0["down"], "up": truth["up"] - truth0["up"]}
        self.assertGreater(counted["down"], 12 << 20)
        stored = {"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}
        if killed:
            # A kill loses only what the capture had not handed over yet: less than one batch each way.
            for way in ("down", "up"):
                self.assertLessEqual(stored[way], counted[way], way)
                self.assertLess(counted[way] - stored[way], 100_000, way)
        else:
            self.assertEqual(stored, counted)
        program.close()
        balloons.close()

if __name__ == "__main__":
    unittest.main()
