"""The tray icon tells the state at a glance: greyed while logged out, a dot in the limit colour once
a counter is warned (olive) or over its limit (maroon). Read from the item's pictures on a
status-notifier host, and from the screen on the XEmbed tray."""

import datetime
import os
import unittest

import harness
import sni_host

MB = 1 << 20
OLIVE = (128, 128, 0)
MAROON = (128, 0, 0)
MARKS = {OLIVE: "warned", MAROON: "over"}


def blue(seen):
    """The icon's blue face, which a greyed icon no longer has (trayer's own grey is warm)."""
    return any(b > r + 60 for r, g, b in seen)


def today():
    """Now as the store keeps it, so that the start closes no day and keeps the seeded counters."""
    return (datetime.datetime.now() - datetime.datetime(1899, 12, 30)) / datetime.timedelta(days=1)


def seed_today(program, downloaded, uploaded=0):
    program.seed_credentials("demo", "demo1234")
    program.seed_int64("downloaded", downloaded)
    program.seed_int64("uploaded", uploaded)
    program.seed_date("date", today())


def state_of(width, height, argb):
    """(logged in, mark) as the picture shows them: colour left in the icon's top left quarter, and
    the limit colour at the middle of the bottom right corner's dot."""
    def pixel(x, y):
        offset = (y * width + x) * 4
        return tuple(argb[offset + 1:offset + 4])
    coloured = any(len(set(pixel(x, y))) > 1 for y in range(height // 2) for x in range(width // 2))
    return coloured, MARKS.get(pixel(width * 4 // 5, height * 4 // 5))


class TrayPictureTest(unittest.TestCase):
    def setUp(self):
        self.campus = harness.Campus().up()
        self.addCleanup(self.campus.close)
        self.artifacts = harness.artifacts_dir(self.id())

    def program(self, desktop):
        program = harness.Program(self.campus, desktop)
        self.addCleanup(program.close)
        self.addCleanup(lambda: desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        return program

    def test_status_notifier_pictures_follow_login_warning_limit_and_logout(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop)
        self.addCleanup(host.close)
        program = self.program(desktop)
        # Just under the download warning: a few megabytes reach it.
        seed_today(program, 648 * MB)
        program.start()
        host.item()

        def states():
            pictures = {w: (w, h, bytes(data)) for w, h, data in host.property("IconPixmap")}
            # The smallest and the largest size a panel takes must tell the same.
            return {size: state_of(*pictures[size]) for size in (16, 128)}

        def expect(logged_in, mark, what):
            harness.wait_for(lambda: states() == {16: (logged_in, mark), 128: (logged_in, mark)}, timeout=30,
                             interval=0.3, what=f"the picture {what}")
            return host.signals().count("NewIcon")

        def settle():
            last = None

            def unchanged():
                nonlocal last
                now = (program.int64_value("downloaded"), program.int64_value("uploaded"))
                same, last = now == last, now
                return same
            harness.wait_for(unchanged, timeout=15, interval=0.7, what="the counters to settle")

        shown = expect(False, None, "greyed at the start")
        host.click("Login")
        host.wait_notification("Login erfolgreich")
        self.assertEqual(expect(True, None, "plain after the login"), shown + 1)

        self.campus.traffic("outside", 4 * MB)
        host.wait_notification("Vorsicht mit dem Download!")
        self.assertEqual(expect(True, "warned", "olive at the warning"), shown + 2)

        # A burst in both directions within the warned state: many hand-overs, not one new picture.
        self.campus.traffic("outside", 16 * MB)
        self.campus.traffic("outside", 8 * MB, up=True)
        settle()
        self.assertEqual(expect(True, "warned", "still olive"), shown + 2)

        self.campus.traffic("outside", 40 * MB)
        host.wait_notification("Downloadlimit überschritten!")
        self.assertGreater(program.int64_value("downloaded"), 700 * MB)
        self.assertEqual(expect(True, "over", "maroon over the limit"), shown + 3)

        host.click("Logout")
        host.wait_notification("Logout erfolgreich")
        self.assertEqual(expect(False, "over", "greyed with the mark after the logout"), shown + 4)
        # Every answer the menu's question gets leaves the picture alone.
        host.menu()
        host.menu()
        settle()
        self.assertEqual(host.signals().count("NewIcon"), shown + 4)

    def test_xembed_tray_shows_the_mark_on_the_greyed_and_the_plain_icon(self):
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        program = self.program(desktop)
        seed_today(program, 702 * MB)
        program.start()
        tray = desktop.windows(klass="trayer")[0]

        seen = harness.wait_colour(desktop, tray, MAROON, os.path.join(self.artifacts, "logged-out.png"))
        self.assertFalse(blue(seen), "the icon is not greyed while logged out")

        self.assertEqual(program.command("/LOGIN").returncode, 0, program.output())
        seen = harness.wait_colour(desktop, tray, blue, os.path.join(self.artifacts, "logged-in.png"))
        self.assertIn(MAROON, seen)
        self.assertNotIn(OLIVE, seen)


if __name__ == "__main__":
    unittest.main()
