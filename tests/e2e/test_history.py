"""The history window: opened from the monitor window's button, it shows the closed days of the log
file (one over the download limit, one closed twice, one record damaged) and today's running
counters, which it follows while the student's traffic is counted."""

import datetime
import os
import re
import unittest

import harness
from test_traffic import MB, record, store_days


def megabytes(count):
    """The monitor's megabyte text: places by magnitude, rounded as printf rounds."""
    mb = count / MB
    places = 2 if mb < 10 else 1 if mb < 100 else 0
    return f"{mb:.{places}f} MB"


def chart_text(desktop):
    """The accessible description of the chart: one line per day with figures."""
    for node in harness.find_accessible(desktop.accessible_tree(), name="^Verlauf$"):
        if node.get("description"):
            return node["description"]
    return None


class HistoryTest(harness.CampusScenario):
    def test_window_shows_the_logged_days_and_follows_today(self):
        program = self.program()
        now = datetime.datetime.now()
        today = (now - datetime.timedelta(hours=7)).date()
        day = lambda back: today - datetime.timedelta(days=back)
        os.makedirs(os.path.dirname(program.log_file))
        with open(program.log_file, "wb") as log:
            log.write(record(day(5), f"{day(5):%d.%m.%Y} 18:00:00", 120 * MB, 30 * MB))
            log.write(record(day(3), f"{day(3):%d.%m.%Y} 23:10:00", 712 * MB + 512 * 1024, 40 * MB))
            # A record cut off by a crash, then the day closed at 07:01 and once more, empty, at a restart.
            log.write(record(day(2), "none", 0, 0)[:75])
            log.write(record(day(2), f"{day(2):%d.%m.%Y} 20:00:00", 100 * MB, 2 * MB))
            log.write(record(day(2), "none", 0, 0))
        program.seed_credentials("demo", "demo1234")
        program.seed_int64("downloaded", 3 * MB + 512 * 1024)
        program.seed_int64("uploaded", 1 * MB)
        program.seed_date("date", store_days(now))
        program.start()
        pid = program.proc.pid
        # The counters are seeded: the instance's socket tells that the program is up.
        harness.wait_for(lambda: os.path.exists(os.path.join(program.runtime, "ZEPA-Monitor")), timeout=20,
                         what="the instance socket")
        self.assertEqual(program.command("/SHOW").returncode, 0)
        self.desktop.wait_window("^ZEPA-Monitor$", pid=pid)

        harness.click_accessible(self.desktop, "^ZEPA-Monitor$", "push button", "^Verlauf")
        window = self.desktop.wait_window("^Verlauf$", pid=pid)
        self.assertEqual(self.desktop.geometry(window)[2:], (1144, 434))
        text = harness.wait_for(lambda: chart_text(self.desktop), timeout=20, what="the chart's figures")
        self.assertEqual(text.split("\n"), [
            f"{day(5):%d.%m.%Y}, Download: 120 MB, Upload: 30.0 MB",
            f"{day(3):%d.%m.%Y}, Download: 712 MB (über dem Limit), Upload: 40.0 MB",
            f"{day(2):%d.%m.%Y}, Download: 100 MB, Upload: 2.00 MB",
            f"{today:%d.%m.%Y} (heute, läuft noch), Download: 3.50 MB, Upload: 1.00 MB",
        ])
        self.assertTrue(harness.find_accessible(self.desktop.accessible_tree(), role="label",
                                                name="^1 Eintrag im Protokoll war nicht lesbar und fehlt hier.$"))
        # Beside the chart, today's programs: the seeded counters have none.
        for text in (f"Programme am {today:%d.%m.%Y} (heute, läuft noch)",
                     "Für diesen Tag sind keine Programme bekannt."):
            self.assertTrue(harness.find_accessible(self.desktop.accessible_tree(), role="label",
                                                    name=f"^{re.escape(text)}$"), text)
        self.desktop.screenshot(os.path.join(self.artifacts, "history.png"), window)

        # Today's bars follow the counters while the window is open.
        self.assertEqual(program.command("/LOGIN").returncode, 0)
        harness.wait_balloon(self.desktop, "Login erfolgreich")
        self.campus.traffic("outside", 5_000_000)
        expected = lambda: (f"{today:%d.%m.%Y} (heute, läuft noch), Download: "
                            f"{megabytes(program.int64_value('downloaded'))}")
        harness.wait_for(lambda: (program.int64_value("downloaded") >= 3.5 * MB + 4_500_000
                                  and re.search("^" + re.escape(expected()), chart_text(self.desktop) or "",
                                                re.M)),
                         timeout=30, interval=0.5, what="today's figures to follow the traffic")


if __name__ == "__main__":
    unittest.main()
