"""The program on KDE Plasma 5.27: its icon in the system tray applet, the applet's own menu of it, and
notifications through Plasma's notification server, read from the screen."""

import unittest

import shells


class PlasmaScenario(shells.ShellScenario, unittest.TestCase):
    desktop_class = shells.PlasmaDesktop
    needs = ("plasmawindowed", "kded5")


if __name__ == "__main__":
    unittest.main()
