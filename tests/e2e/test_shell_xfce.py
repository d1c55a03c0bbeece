"""The program on XFCE 4.18: its icon in the panel's status tray, the panel's own menu of it, and
notifications through xfce4-notifyd, read from the screen."""

import unittest

import shells


class XfceScenario(shells.ShellScenario, unittest.TestCase):
    desktop_class = shells.XfceDesktop
    needs = ("xfce4-panel", "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd")


if __name__ == "__main__":
    unittest.main()
