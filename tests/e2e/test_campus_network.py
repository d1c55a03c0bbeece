"""The campus network comes late or changes under a running program: a start before Wi-Fi has
connected waits for it, and the counting follows the campus address to its new place. Checked against
the campus's ground truth, the tray's tooltip, the about box and what the wire carried."""

import json
import os
import signal
import subprocess
import time
import unittest

import harness

MB = 1 << 20
WAITING_TIP = "ZEPA-Monitor\nWarte auf das Campusnetz …"
NO_ADAPTER = "Es gibt kein Netzwerkkarte mit 10.0.x.x Adresse!"


class CampusNetworkTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.artifacts = harness.artifacts_dir(self.id())
        self.addCleanup(lambda: self.desktop.screenshot(os.path.join(self.artifacts, "end.png")))

    def campus(self):
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        return campus

    def program(self, where):
        program = harness.Program(where, self.desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        return program

    def ip(self, campus, *args):
        subprocess.run(["ip", "-n", campus.student_ns, *args], check=True)

    def move_address(self, campus, old, new):
        """The student's address goes, and after a while without any campus address another comes, with
        the default route, as the network's own configuration would bring them."""
        self.ip(campus, "addr", "del", f"{old}/16", "dev", "eth0")
        time.sleep(2)
        self.ip(campus, "addr", "add", f"{new}/16", "dev", "eth0")
        self.ip(campus, "route", "replace", "default", "via", campus.info["router"])

    def log_in(self, campus, program):
        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())
        self.assertTrue(campus.ping(), "the portal did not open")

    def stop(self, program):
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(timeout=30), 0, program.output())

    def counters(self, program):
        return {"down": program.int64_value("downloaded"), "up": program.int64_value("uploaded")}

    def alerts(self):
        return harness.find_accessible(self.desktop.accessible_tree(), role="alert")

    def sent_packets(self, namespace):
        out = subprocess.run(["ip", "-n", namespace, "-s", "-j", "link"], capture_output=True, text=True,
                             check=True).stdout
        return {link["ifname"]: link["stats64"]["tx"]["packets"] for link in json.loads(out)}

    def test_a_start_before_the_campus_network_waits_for_it_and_counts_exactly(self):
        campus = self.campus()
        student = campus.info["student"]
        self.ip(campus, "addr", "del", f"{student}/16", "dev", "eth0")
        program = self.program(campus)
        program.start()
        started = time.monotonic()

        # The icon is there, greyed as logged out, and says what it waits for; nothing is counted yet.
        self.assertEqual(harness.tray_tooltip_now(self.desktop), WAITING_TIP)
        self.desktop.screenshot(os.path.join(self.artifacts, "waiting.png"))
        time.sleep(max(0.0, started + 10 - time.monotonic()))
        self.assertTrue(program.running(), program.output())
        self.assertEqual(self.alerts(), [])
        self.assertIsNone(program.value("downloaded"))

        self.ip(campus, "addr", "add", f"{student}/16", "dev", "eth0")
        self.ip(campus, "route", "replace", "default", "via", campus.info["router"])
        program.wait_ready()
        self.assertEqual(harness.tray_tooltip_now(self.desktop).split("\n")[:2], ["ZEPA-Monitor", student])
        self.log_in(campus, program)
        campus.traffic("outside", 12 * MB)
        campus.traffic("outside", 3 * MB, up=True)
        self.stop(program)
        truth = campus.truth()
        self.assertGreater(truth["down"], 12 * MB)
        self.assertEqual(self.counters(program), truth)

    def test_without_a_campus_network_within_a_minute_it_says_so_and_sends_nothing(self):
        # The program's own minute, on the real clock: the one scenario that waits it out.
        where = harness.NoAdapterNamespace()
        self.addCleanup(where.close)
        # A private address that is no campus address, with a peer that would see anything sent.
        for args in (("link", "add", "eth0", "type", "veth", "peer", "name", "peer0"),
                     ("addr", "add", "192.168.1.5/24", "dev", "eth0"),
                     ("link", "set", "eth0", "up"), ("link", "set", "peer0", "up")):
            subprocess.run(["ip", "-n", where.name, *args], check=True)
        time.sleep(1)
        before = self.sent_packets(where.name)
        program = harness.Program(where, self.desktop)
        self.addCleanup(program.close)
        program.start()
        started = time.monotonic()
        self.assertEqual(harness.tray_tooltip_now(self.desktop), WAITING_TIP)
        time.sleep(max(0.0, started + 45 - time.monotonic()))
        self.assertEqual(self.alerts(), [], "the message came before the minute was over")

        alert = self.desktop.wait_accessible(role="alert", timeout=40)[0]
        self.assertEqual([n["name"] for n in harness.find_accessible(alert, role="label")], [NO_ADAPTER])
        self.desktop.screenshot(os.path.join(self.artifacts, "no-campus-network.png"))
        self.desktop.key("Return")
        self.assertEqual(program.wait_exit(timeout=15), 0)
        self.assertEqual(self.sent_packets(where.name), before)
        self.assertIsNone(program.value("downloaded"))

    def test_beenden_while_waiting_ends_the_program_without_a_message(self):
        where = harness.NoAdapterNamespace()
        self.addCleanup(where.close)
        program = harness.Program(where, self.desktop)
        self.addCleanup(program.close)
        program.start()
        self.assertEqual(harness.tray_tooltip_now(self.desktop), WAITING_TIP)
        self.desktop.click_tray(button=3)
        harness.wait_for(lambda: self.desktop.popups(program.proc.pid), timeout=10, what="the tray menu")
        self.desktop.screenshot(os.path.join(self.artifacts, "menu-while-waiting.png"))
        harness.click_menu_item(self.desktop, "Beenden", program.proc.pid)
        self.assertEqual(program.wait_exit(timeout=15), 0)
        self.assertEqual(self.alerts(), [])
        self.assertIsNone(program.value("downloaded"))

    def test_the_counting_follows_a_new_campus_address(self):
        campus = self.campus()
        program = self.program(campus)
        program.start()
        program.wait_ready()
        self.log_in(campus, program)
        campus.traffic("outside", 10 * MB)
        campus.traffic("outside", 2 * MB, up=True)
        program.settled_counters()

        self.move_address(campus, campus.info["student"], "10.0.1.77")
        harness.wait_for(lambda: harness.tray_tooltip_now(self.desktop).split("\n")[1] == "10.0.1.77",
                         timeout=30, interval=0.5, what="the new address in the tooltip")
        # The portal knows the student by address: the new one logs in afresh.
        code, body = campus.login()
        self.assertEqual(code, 0, body)
        self.assertTrue(campus.ping(), "the portal did not open for the new address")
        campus.traffic("outside", 8 * MB)
        campus.traffic("outside", 3 * MB, up=True)

        harness.choose_tray_item(self.desktop, program.proc.pid, "Über")
        alert = self.desktop.wait_accessible(role="alert")[0]
        labels = "\n".join(n["name"] for n in harness.find_accessible(alert, role="label"))
        self.assertIn("Interne IP: 10.0.1.77", labels)
        self.desktop.key("Return")

        self.stop(program)
        truth = campus.truth()
        self.assertGreater(truth["down"], 18 * MB)
        self.assertEqual(self.counters(program), truth)

    def test_the_counting_follows_the_campus_address_from_cable_to_wifi(self):
        campus = self.campus()
        student, wifi, router = campus.info["student"], "10.0.1.88", campus.info["router"]
        campus.wifi(wifi)
        program = self.program(campus)
        program.seed_int("s_autologin", 1)
        program.seed_int("s_keepalive", 1)
        program.start()
        harness.wait_balloon(self.desktop, "Login erfolgreich")
        campus.traffic("outside", 10 * MB)
        campus.traffic("outside", 2 * MB, up=True)
        program.settled_counters()
        logins = self.logins(campus)
        self.assertEqual(len(logins), 1)

        # The Wi-Fi connects, then the cable is pulled.
        self.ip(campus, "addr", "add", f"{wifi}/16", "dev", "wlan0")
        self.ip(campus, "addr", "del", f"{student}/16", "dev", "eth0")
        self.ip(campus, "link", "set", "eth0", "down")
        self.ip(campus, "route", "replace", "default", "via", router, "dev", "wlan0")
        harness.wait_for(lambda: harness.tray_tooltip_now(self.desktop).split("\n")[1] == wifi,
                         timeout=30, interval=0.5, what="the Wi-Fi's address in the tooltip")
        # "Bleib ständig online": the program logs the new address in by itself.
        harness.wait_for(lambda: len(self.logins(campus)) == 2, timeout=30, what="the login from the Wi-Fi")
        self.assertEqual(self.logins(campus)[1]["client"], wifi)
        self.assertTrue(campus.ping(), "the portal did not open for the Wi-Fi's address")
        campus.traffic("outside", 8 * MB)
        campus.traffic("outside", 3 * MB, up=True)

        self.stop(program)
        truth = campus.truth()
        self.assertGreater(truth["down"], 18 * MB)
        self.assertEqual(self.counters(program), truth)

    def logins(self, campus):
        return [r for r in campus.requests("login") if r["form"].get("action") == "Login"]


if __name__ == "__main__":
    unittest.main()
