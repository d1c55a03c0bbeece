"""The settings store refuses values for other reasons than a lock (a full disk, a read-only store file)
while traffic flows: the program counts on without a box, tells the student once, keeps what it counted
beside the store where it can, and says at its exit what was kept and what was lost."""

import errno
import os
import signal
import subprocess
import unittest

import harness


class RefusingStoreTest(unittest.TestCase):
    def setUp(self):
        self.campus = harness.Campus().up()
        self.addCleanup(self.campus.close)
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.artifacts = harness.artifacts_dir(self.id())

    def mount(self, target, *args):
        subprocess.run(["mount", *args, target], check=True)
        # Lazily: a program killed by a failing scenario may still hold the store open. A scenario that
        # unmounted it itself leaves nothing to do.
        self.addCleanup(subprocess.run, ["umount", "-l", target], check=False, stderr=subprocess.DEVNULL)

    def program(self):
        program = harness.Program(self.campus, self.desktop)
        self.addCleanup(program.close)
        balloons = harness.BalloonWatch(self.desktop)
        self.addCleanup(balloons.close)
        return program, balloons

    def log_in(self, program):
        program.start()
        program.wait_ready()
        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())

    def traffic(self, rounds):
        for _ in range(rounds):
            self.campus.traffic("outside", 3 << 20)
            self.campus.traffic("outside", 1 << 20, up=True)

    def expect_told_once(self, balloons, *parts):
        balloons.wait("Einstellungen nicht gespeichert", timeout=20)
        self.traffic(1)
        told = [b for b in balloons.balloons() if b[0] == "Einstellungen nicht gespeichert"]
        self.assertEqual(len(told), 1, told)
        for part in parts:
            self.assertIn(part, told[0][1])
        # A box would hold up the capture thread that handed the refused values over.
        alerts = harness.find_accessible(self.desktop.accessible_tree(), role="alert")
        self.assertEqual(alerts, [], alerts)

    def stop(self, program):
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(timeout=30), 0, program.output())

    def counted_since(self, truth0):
        truth = self.campus.truth()
        return {"down": truth["down"] - truth0["down"], "up": truth["up"] - truth0["up"]}

    def test_full_disk(self):
        program, balloons = self.program()
        folder = os.path.dirname(program.store)
        os.makedirs(folder, mode=0o700)
        self.mount(folder, "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs")
        program.seed_credentials("demo", "demo1234")
        filler = os.path.join(folder, "filler")

        def fill():
            # Unbuffered: a buffered file would try the refused bytes again when it closes.
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"f" * 65536)
                        f.flush()
                except OSError as error:
                    self.assertEqual(error.errno, errno.ENOSPC)

        # The disk fills while the program counts and empties again: every counted byte reaches the store.
        truth0 = self.campus.truth()
        self.log_in(program)
        self.traffic(1)
        fill()
        self.traffic(2)
        # Nothing beside the store either: it lives on the same disk.
        self.expect_told_once(balloons, "voll", "nur im Speicher")
        self.desktop.screenshot(os.path.join(self.artifacts, "full.png"))
        self.assertTrue(program.running(), program.output())
        os.unlink(filler)
        self.stop(program)
        counted = self.counted_since(truth0)
        self.assertGreater(counted["down"], 9 << 20)
        self.assertEqual({"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}, counted)
        self.assertNotIn("Die Einstellungen in", program.output())

        # Full at the exit: the exit says which values are lost, and names no file that does not hold them.
        before = {"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}

        def told():
            return [b[0] for b in balloons.balloons()].count("Einstellungen nicht gespeichert")

        self.log_in(program)
        self.traffic(1)
        fill()
        self.traffic(1)
        harness.wait_for(lambda: told() == 2, timeout=20, what="the second run's balloon")
        self.stop(program)
        os.unlink(filler)
        exit_line = [line for line in program.output().splitlines() if "Die Einstellungen in" in line]
        self.assertEqual(len(exit_line), 1, program.output())
        self.assertIn("verloren", exit_line[0])
        self.assertIn("downloaded", exit_line[0])
        self.assertNotIn("liegen in", exit_line[0])
        self.assertFalse(os.path.exists(program.store + ".wartend"))
        stored = {"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}
        self.assertGreaterEqual(stored["down"], before["down"])

    def test_read_only_store_file(self):
        program, balloons = self.program()
        program.seed_credentials("demo", "demo1234")
        program.seed_int64("downloaded", 5000)
        program.seed_int64("uploaded", 500)
        # The store file read-only (a read-only mount of it); its folder still takes files.
        self.mount(program.store, "--bind", program.store)
        subprocess.run(["mount", "-o", "remount,bind,ro", program.store], check=True)

        truth0 = self.campus.truth()
        self.log_in(program)
        self.traffic(2)
        self.expect_told_once(balloons, "schreibgeschützt", "registry.db.wartend")
        self.assertEqual(program.int64_value("downloaded"), 5000)
        self.stop(program)
        self.assertIn(f"liegen in {program.store}.wartend", program.output())
        self.assertTrue(os.path.exists(program.store + ".wartend"))

        # Writable again: the next start writes what was kept.
        subprocess.run(["umount", program.store], check=True)
        program.start()
        harness.wait_for(lambda: not os.path.exists(program.store + ".wartend"), timeout=20,
                         what="the kept values written at the next start")
        self.stop(program)
        # The second run, online from the first, counts on from the kept values.
        counted = self.counted_since(truth0)
        self.assertGreater(counted["down"], 6 << 20)
        self.assertEqual({"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")},
                         {"down": 5000 + counted["down"], "up": 500 + counted["up"]})


if __name__ == "__main__":
    unittest.main()
