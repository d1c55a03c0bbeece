"""The windows as the window manager sees them: each caption exactly as the program gives it, with
nothing appended, and the statistics window fixed at its size."""

import re
import subprocess
import time
import unittest

import harness


class CaptionTest(harness.CampusScenario):
    def prop(self, window, name):
        return subprocess.run(["xprop", "-id", str(window), name], capture_output=True, env=self.desktop.env(),
                              timeout=30).stdout.decode("utf-8", "replace")

    def caption(self, window):
        """_NET_WM_NAME, which window managers show (xdotool reads the plain WM_NAME)."""
        match = re.match(r'_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$', self.prop(window, "_NET_WM_NAME").strip())
        return match.group(1) if match else None

    def size_limits(self, window):
        hints = self.prop(window, "WM_NORMAL_HINTS")
        limit = lambda kind: tuple(map(int, re.search(rf"program specified {kind} size: (\d+) by (\d+)", hints)
                                       .groups())) if f"{kind} size" in hints else None
        return limit("minimum"), limit("maximum")

    def log_in_through_dialog(self, dialog):
        harness.type_text(self.desktop, "demo", window=dialog)
        self.desktop.key("Tab")
        harness.type_text(self.desktop, "demo1234")
        self.desktop.key("Return")

    def test_every_window_shows_its_own_caption(self):
        program = self.program()
        program.start()
        pid = program.proc.pid
        harness.wait_for(lambda: program.value("downloaded") is not None, timeout=20, what="the start")
        time.sleep(1)
        captions = {}

        self.assertEqual(program.command("/SHOW").returncode, 0)
        captions["monitor"] = self.caption(self.desktop.wait_window("^ZEPA-Monitor$", pid=pid))

        harness.choose_tray_item(self.desktop, pid, "Einstellungen", logged_in=False)
        window = self.desktop.wait_window("^Einstellungen$", pid=pid)
        captions["settings"] = self.caption(window)
        self.desktop.key("Escape", window=window)
        harness.wait_for(lambda: not program.windows(name="^Einstellungen$"), what="the settings to close")

        harness.choose_tray_item(self.desktop, pid, "RZ Mitteilung", logged_in=False)
        window = self.desktop.wait_window(r"^RZ Mitteilung \(RZText\)$", pid=pid)
        captions["notice"] = self.caption(window)
        self.desktop.key("Escape", window=window)
        harness.wait_for(lambda: not program.windows(name="^RZ Mitteilung"), what="the notice to close")

        # No stored password: the login asks.
        harness.choose_tray_item(self.desktop, pid, "LogInOut", logged_in=False)
        dialog = self.desktop.wait_window("^ZEPA Login$", pid=pid)
        captions["login"] = self.caption(dialog)
        self.log_in_through_dialog(dialog)
        harness.wait_balloon(self.desktop, "Login erfolgreich")

        # The statistics window shows at once, and its fetch asks for the password again.
        harness.choose_tray_item(self.desktop, pid, "Umsatzstatistik", logged_in=True)
        window = self.desktop.wait_window("^Umsatzstatistik$", pid=pid)
        captions["statistics"] = self.caption(window)
        self.assertEqual(self.size_limits(window), ((612, 355), (612, 355)))
        self.log_in_through_dialog(self.desktop.wait_window("^ZEPA Login$", pid=pid))
        chart = harness.wait_for(lambda: self.size_limits(window)[0] != (612, 355) and self.size_limits(window),
                                 timeout=30, what="the chart")
        self.assertEqual(chart[0], chart[1])
        self.assertEqual(chart[0], self.desktop.geometry(window)[2:])

        self.assertEqual(captions, {"monitor": "ZEPA-Monitor", "settings": "Einstellungen",
                                    "notice": "RZ Mitteilung (RZText)", "login": "ZEPA Login",
                                    "statistics": "Umsatzstatistik"})


if __name__ == "__main__":
    unittest.main()
