"""The program on GNOME Shell 43 with the AppIndicator extension: its icon in the top bar, the
extension's own menu of it, and notifications through the shell, read from the screen."""

import unittest

import shells


class GnomeScenario(shells.ShellScenario, unittest.TestCase):
    desktop_class = shells.GnomeDesktop
    needs = ("gnome-shell", "gjs", "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com")


if __name__ == "__main__":
    unittest.main()
