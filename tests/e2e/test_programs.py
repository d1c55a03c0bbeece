"""Which programs used the day's volume: two programs download from outside while a third talks only to
the campus; the program names the two with their bytes and not the third, keeps a short flow's bytes,
counts another user's process as "System", and names today's largest user once a warning came."""

import json
import os
import subprocess
import time
import unittest

import harness

MB = 1 << 20
IPERF_PORT = 5202
OTHER_USER = "zepa-other"


class ProgramsTest(unittest.TestCase):
    def shares(self, program):
        """Today's programs as /STATUS gives them: name -> (down, up), and the counters."""
        result = program.command("/STATUS")
        self.assertEqual(result.returncode, 0, program.output())
        status = json.loads(result.stdout)
        shares = {p["name"]: (p["downloaded"], p["uploaded"]) for p in status["programs"]}
        return shares, (status["download"]["bytes"], status["upload"]["bytes"])

    def settled_shares(self, program):
        """The shares once the counters settled and every flow got its answer (two reads agree)."""
        program.settled_counters()
        last = None

        def unchanged():
            nonlocal last
            now, before = self.shares(program), last
            last = now
            return now == before and now

        return harness.wait_for(unchanged, timeout=15, interval=0.7, what="the shares to settle")

    def iperf_server(self, campus):
        outside = campus.info["namespaces"]["outside"]
        server = subprocess.Popen(["ip", "netns", "exec", outside, "iperf3", "-s", "-B",
                                   campus.info["hosts"]["outside"], "-p", str(IPERF_PORT)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                  env=harness.clean_env())
        self.addCleanup(lambda: (server.terminate(), server.wait(timeout=10)))
        harness.wait_for(lambda: campus.run("iperf3", "-c", campus.info["hosts"]["outside"], "-p",
                                            str(IPERF_PORT), "-n", "1", timeout=20).returncode == 0,
                         timeout=10, what="the iperf3 server")

    def iperf(self, campus, count, user=None):
        result = campus.run("iperf3", "-c", campus.info["hosts"]["outside"], "-p", str(IPERF_PORT), "-R",
                            "-n", str(count), user=user, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_names_the_programs_that_used_the_volume(self):
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        other = harness.ensure_user(self, OTHER_USER)
        self.iperf_server(campus)
        program = harness.Program(campus, desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        # A student names programs by their menu entries.
        applications = os.path.join(program.data, "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "netztest.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Network test\nName[de]=Netztest\n"
                    "Exec=iperf3 -c example\n")
        # Just short of the warning: the next megabytes bring it.
        program.seed_int64("downloaded", 649 * MB)
        program.start()
        program.wait_ready()
        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())
        self.assertTrue(campus.ping(), "the portal did not open")
        campus.reset()
        before = program.settled_counters()["down"]

        python = os.path.basename(os.path.realpath("/usr/bin/python3"))
        campus.traffic("outside", 3 * MB)
        after_python = campus.truth()["down"]
        self.iperf(campus, 5 * MB)
        after_iperf = campus.truth()["down"]
        # The campus's own hosts cost nothing, whoever talks to them.
        self.assertEqual(campus.run("curl", "-sS", "-o", "/dev/null", "http://rz.zepa.example/motd").returncode, 0)
        self.assertEqual(campus.truth()["down"], after_iperf)
        # Over in a few milliseconds: named or unknown, but counted.
        campus.traffic("outside", 20000)
        self.iperf(campus, 2 * MB, user=other)
        shares, (down, up) = self.settled_shares(program)

        self.assertEqual(sum(s[0] for s in shares.values()), down, shares)
        self.assertEqual(sum(s[1] for s in shares.values()), up, shares)
        self.assertEqual(down - before, campus.truth()["down"], "the counts stay exact")
        self.assertNotIn("curl", shares)
        # Each program's bytes are the ground truth of its download, down to the headers of the packets
        # around it: the short flow (20,000 bytes and its headers) may be python's too.
        self.assertLessEqual(3 * MB, shares[python][0])
        self.assertLessEqual(shares[python][0], after_python + 30000)
        self.assertLessEqual(5 * MB, shares["Netztest"][0])
        self.assertLessEqual(shares["Netztest"][0], after_iperf - after_python)
        self.assertLessEqual(2 * MB, shares["System"][0])
        self.assertGreaterEqual(shares["Unbekannt"][0], 649 * MB, "the seeded bytes were named by nobody")

        # The warning came with the download: the bars name today's largest user.
        self.assertEqual(program.command("/SHOW").returncode, 0)
        found = desktop.wait_accessible(role="progress bar")
        self.assertIn("Größter Verbraucher heute: Netztest (", found[0].get("description") or "", found)


if __name__ == "__main__":
    unittest.main()
