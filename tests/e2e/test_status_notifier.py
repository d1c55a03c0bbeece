"""The tray on a status-notifier desktop (no XEmbed tray): the real program in the simulated campus
with a status-notifier host and a notification server on the session bus, driven as a panel drives
it: the exported menu, the item's tool tip and clicks on notifications."""

import os
import subprocess
import time
import unittest

import harness
import sni_host
import test_tray_picture

PUBLIC = "198.18.255.1"
UNKNOWN = "?.?.?.?"
NOTICE = " RZTEXT Wartung: Freitag ab 18 Uhr ist das Netz zwei Stunden aus.\nGrüße, Ihr Rechenzentrum"
NOTICE_TEXT = "Es gibt eine neue RZ Mitteilung.\nBitte hier klicken um es zu lesen."
MENU = [("Monitor", "standard"), ("Umsatzstatistik", "standard"), ("RZ Mitteilung", "standard"),
        ("", "separator"), ("Login", "standard"), ("", "separator"), ("Bei Überschreitung", "standard"),
        ("Einstellungen", "standard"), ("Über", "standard"), ("", "separator"), ("Beenden", "standard")]
RADIO = ["Nichts", "Logout vom ZEPA", "Computer neustarten", "Computer runterfahren"]


class StatusNotifierScenario(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(tray=False)
        self.addCleanup(self.desktop.close)
        self.host = sni_host.SniHost(self.desktop)
        self.addCleanup(self.host.close)
        self.campus = harness.Campus().up()
        self.addCleanup(self.campus.close)
        self.artifacts = harness.artifacts_dir(self.id())

    def start(self, login="demo", password="demo1234", autologin=False, autorztext=False):
        program = harness.Program(self.campus, self.desktop)
        self.addCleanup(program.close)
        program.seed_credentials(login, password)
        program.seed_int("s_autologin", int(autologin))
        program.seed_int("s_autorztext", int(autorztext))
        program.start()
        self.addCleanup(lambda: self.desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        return program

    def wait_tooltip(self, text, timeout=30):
        harness.wait_for(lambda: self.host.tooltip() == ("ZEPA-Monitor", text), timeout=timeout,
                         what=f"the tool tip {text!r}")

    def radio_states(self):
        return [(c["label"], c["props"].get("toggle-type"), c["toggle"])
                for c in self.host.find("Bei Überschreitung")["children"]]

    def test_menu_tooltip_and_balloons_over_the_bus(self):
        program = self.start()
        self.host.item()
        # A menu of its own, never Qt's placeholder without one.
        self.assertEqual(self.host.property("Menu"), "/MenuBar")
        self.assertFalse(self.host.property("ItemIsMenu"))
        self.assertEqual(self.host.property("Status"), "Active")
        # Sizes up to those of a panel scaled to 200 % and more.
        sizes = [(w, h) for w, h, data in self.host.property("IconPixmap") if len(data) == w * h * 4]
        self.assertEqual(sizes, [(s, s) for s in (16, 22, 24, 32, 48, 64, 128)])
        self.wait_tooltip(f"10.0.1.23\n{UNKNOWN}")

        menu = self.host.menu()
        self.assertEqual([(c["label"], c["type"]) for c in menu["children"]], MENU)
        items = {c["label"]: c for c in menu["children"] if c["type"] != "separator"}
        self.assertFalse(items["Umsatzstatistik"]["enabled"])
        self.assertTrue(all(c["enabled"] for label, c in items.items() if label != "Umsatzstatistik"))
        self.assertTrue(all(c["props"].get("icon-data") for c in items.values()), "every item has a picture")
        self.assertEqual([label for label, c in items.items() if c["props"].get("x-zepa-default")], ["Monitor"])
        self.assertEqual(items["Bei Überschreitung"]["props"].get("children-display"), "submenu")
        self.assertEqual(self.radio_states(), [("Nichts", "radio", 1)] + [(r, "radio", 0) for r in RADIO[1:]])

        signalled = len(self.host.signals())
        self.host.click("Login")
        login = self.host.wait_notification("Login erfolgreich")
        self.assertEqual(login["body"], "Sie sind jetzt online.")
        self.assertEqual((login["hints"].get("urgency"), login["expire_timeout"]), (1, 10000))
        # The program's own icon and desktop entry; a click on this one would do nothing, so no
        # server offers it (xfce4-notifyd draws every action as a button).
        self.assertEqual((login["app_icon"], login["hints"].get("desktop-entry")), ("zepa-monitor", "zepa-monitor"))
        self.assertEqual(login["actions"], [])
        self.wait_tooltip(f"10.0.1.23\n{PUBLIC}")
        # A panel reads again only when told: the new tool tip and the changed menu are announced.
        harness.wait_for(lambda: {"NewToolTip", "LayoutUpdated"} <= set(self.host.signals()[signalled:]),
                         what="the item's and the menu's change signals")
        menu = self.host.menu()
        self.assertEqual(self.host.find("Logout", menu=menu)["type"], "standard")
        self.assertTrue(self.host.find("Umsatzstatistik", menu=menu)["enabled"])
        # A balloon never takes the tool tip's place.
        self.assertEqual(self.host.tooltip(), ("ZEPA-Monitor", f"10.0.1.23\n{PUBLIC}"))

        for choice in (RADIO[2], RADIO[1], RADIO[0]):
            with self.subTest(choice):
                self.host.click("Bei Überschreitung", choice)
                harness.wait_for(lambda: [s for _, _, s in self.radio_states()] == [int(r == choice) for r in RADIO],
                                 timeout=10, what=f"the radio item {choice!r}")

        self.host.click("Logout")
        logout = self.host.wait_notification("Logout erfolgreich")
        self.assertEqual(logout["body"], "Sie sind jetzt offline.")
        # The new balloon replaces the program's last one.
        self.assertEqual(logout["replaces_id"], login["id"])
        self.wait_tooltip(f"10.0.1.23\n{UNKNOWN}")
        self.assertEqual(self.host.find("Login")["type"], "standard")
        self.assertEqual([r["body"] for r in self.campus.requests("login") if r["method"] == "POST"],
                         ["username=demo&password=demo1234&action=Login", "action=Logout"])

        # A left click (the host's activation) opens and closes the monitor window.
        self.host.activate()
        window = self.desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid)
        self.desktop.screenshot(os.path.join(self.artifacts, "monitor.png"), window)
        self.host.activate()
        harness.wait_for(lambda: not program.windows(name="^ZEPA-Monitor$"), what="the window to hide")

        self.host.click("Beenden")
        self.assertEqual(program.wait_exit(timeout=30), 0)
        harness.wait_for(lambda: not self.host.items(), what="the item to leave the watcher")

    def test_label_beside_the_icon_shows_the_counter_nearer_its_limit(self):
        program = harness.Program(self.campus, self.desktop)
        self.addCleanup(program.close)
        # 312.5 of 700 MB is 45 %, 200 of 350 MB 57 %: the upload is nearer its limit.
        test_tray_picture.seed_today(program, 327680000, 209715200)
        program.start()
        harness.wait_for(lambda: self.host.property("XAyatanaLabel") == "200/350 MB", timeout=30,
                         what="the label")
        self.assertEqual(self.host.property("XAyatanaLabelGuide"), "888/700 MB")
        # Hosts hear of it by the signal that carries both texts.
        self.assertIn("XAyatanaNewLabel", self.host.signals())

    def test_hosts_that_keep_a_copy_of_the_menu_follow_its_changes(self):
        program = self.start()
        self.wait_tooltip(f"10.0.1.23\n{UNKNOWN}")
        copies = {habit: self.host.cached_menu(habit) for habit in ("updates", "levels")}
        stale_login = copies["updates"].find("Login")

        self.host.click("Login")
        self.host.wait_notification("Login erfolgreich")
        self.wait_tooltip(f"10.0.1.23\n{PUBLIC}")

        def shown(copy):
            copy.refresh()
            return [(c["label"], c["enabled"]) for c in copy.menu()["children"]
                    if c["label"] in ("Umsatzstatistik", "Login", "Logout")]
        for habit, copy in copies.items():
            with self.subTest(habit):
                copy.open()
                harness.wait_for(lambda: shown(copy) == [("Umsatzstatistik", True), ("Logout", True)], timeout=10,
                                 what=f"the login in the {habit} host's menu")

        def radios(copy):
            copy.refresh()
            return [c["toggle"] for c in copy.find("Bei Überschreitung")["children"]]
        picked = [0, 1, 0, 0]
        levels = copies["levels"]
        levels.open("Bei Überschreitung")
        levels.click("Bei Überschreitung", RADIO[1])
        for habit, copy in copies.items():
            with self.subTest(habit):
                harness.wait_for(lambda: radios(copy) == picked, timeout=10,
                                 what=f"the pick in the {habit} host's menu")
        # The submenu's items are the same: opening it again asks for no new read (GNOME's extension
        # would read the whole menu and fold the submenu the student just opened).
        self.assertFalse(levels.open("Bei Überschreitung"))
        self.assertEqual(radios(levels), picked)

        # A host that still showed "Login" gets its click lost, not turned into a logout. The click on
        # "Über" after it shows that the program has taken both.
        self.host.click_id(stale_login["id"])
        self.host.click("Über")
        about = self.desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid)
        self.assertEqual([r["body"] for r in self.campus.requests("login") if r["method"] == "POST"],
                         ["username=demo&password=demo1234&action=Login"])
        self.assertEqual(self.host.tooltip(), ("ZEPA-Monitor", f"10.0.1.23\n{PUBLIC}"))
        self.desktop.key("Escape", window=about)

    def test_menu_asks_the_connection_before_it_opens(self):
        self.start()
        self.wait_tooltip(f"10.0.1.23\n{UNKNOWN}")
        self.assertEqual(self.host.find("Login", menu=self.host.menu(about_to_show=False))["type"], "standard")
        # Logged in behind the program's back: only the question before the menu opens finds out.
        rc, _ = self.campus.login()
        self.assertEqual(rc, 0)
        time.sleep(1)
        self.assertEqual(self.host.tooltip(), ("ZEPA-Monitor", f"10.0.1.23\n{UNKNOWN}"))
        menu = self.host.menu()
        self.assertEqual(self.host.find("Logout", menu=menu)["type"], "standard")
        # The statistics item follows once the public address is in: the menu shows without waiting
        # for that exchange, and the host is told of the change.
        harness.wait_for(lambda: self.host.find("Umsatzstatistik", menu=self.host.menu(about_to_show=False))[
            "enabled"], timeout=10, what="the statistics item to be enabled")
        self.wait_tooltip(f"10.0.1.23\n{PUBLIC}")

    def test_error_balloon_asks_longer_and_its_click_does_nothing(self):
        program = self.start(password="falsch", autologin=True)
        failed = self.host.wait_notification("Login Fehler")
        self.assertEqual(failed["body"], "Überprüfen Sie Ihr LoginID und Passwort.")
        self.assertEqual((failed["hints"].get("urgency"), failed["expire_timeout"]), (2, 20000))
        self.host.invoke(failed["id"])
        time.sleep(2)
        self.assertEqual(program.windows(), [])
        self.assertTrue(program.running(), program.output())

    def test_notice_notification_opens_the_notice_and_other_clicks_do_not(self):
        self.campus.notice(NOTICE)
        program = self.start(autorztext=True)
        notice = self.host.wait_notification("RZText")
        self.assertEqual(notice["body"], NOTICE_TEXT)
        self.assertEqual((notice["hints"].get("urgency"), notice["expire_timeout"]), (1, 10000))
        # The one notification whose click leads somewhere says where, for servers that draw buttons.
        self.assertEqual(notice["actions"], ["default", "Mitteilung lesen"])

        # Another program's notification clicked: its click is broadcast to every client too.
        other = self.host.notify_as_other_application("Neue E-Mail", "Von: Anna")
        self.assertNotEqual(other, notice["id"])
        self.host.invoke(other)
        time.sleep(2)
        self.assertEqual(program.windows(name=r"^RZ Mitteilung"), [])
        self.assertIsNone(program.value("last_rztext"))

        self.host.invoke(notice["id"])
        window = self.desktop.wait_window(r"^RZ Mitteilung \(RZText\)$", pid=program.proc.pid)
        self.desktop.screenshot(os.path.join(self.artifacts, "notice.png"), window)
        harness.wait_for(lambda: program.value("last_rztext"), what="the notice to count as seen")
        self.assertEqual(program.value("last_rztext"), (harness.REG_BINARY, NOTICE.encode("cp1252")[:32]))
        self.assertEqual([r["path"] for r in self.campus.requests("notice")], ["/motd"])

    def test_tray_input_is_ignored_while_a_dialog_is_open(self):
        self.campus.notice(NOTICE)
        program = self.start(autorztext=True)
        notice = self.host.wait_notification("RZText")
        self.host.click("Einstellungen")
        dialog = self.desktop.wait_window("^Einstellungen$", pid=program.proc.pid)

        # A click on the notice, the host's activation and menu clicks are all lost meanwhile.
        self.host.invoke(notice["id"])
        self.host.activate()
        self.host.click("Über")
        self.host.click("Beenden")
        time.sleep(2)
        titles = self.desktop.titles(pid=program.proc.pid)
        self.assertEqual(len(titles), 1, titles)
        self.assertTrue(titles[0].startswith("Einstellungen"), titles)
        self.assertTrue(program.running(), program.output())

        self.desktop.key("Escape", window=dialog)
        harness.wait_for(lambda: not program.windows(name="^Einstellungen$"), what="the dialog to close")
        self.host.activate()
        self.desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid)
        self.assertIsNone(program.value("last_rztext"))


    def test_item_and_notifications_come_back_after_the_panel_restarts(self):
        program = self.start(autologin=True)
        self.host.wait_notification("Login erfolgreich")
        self.wait_tooltip(f"10.0.1.23\n{PUBLIC}")
        first = self.host
        self.assertEqual(len(first.capability_requests()), 1)

        # The panel goes (plasmashell or the shell restarted, waybar reloaded) and comes back: its
        # watcher and its notification server are new owners of the same names.
        first.close()
        self.host = sni_host.SniHost(self.desktop, markup=True)
        self.addCleanup(self.host.close)
        self.wait_tooltip(f"10.0.1.23\n{PUBLIC}")
        self.assertEqual(self.host.find("Logout")["type"], "standard")
        self.host.click("Logout")
        logout = self.host.wait_notification("Logout erfolgreich")
        self.assertEqual(logout["body"], "Sie sind jetzt offline.")
        # The new server was asked what it can before it was sent anything.
        self.assertEqual(len(self.host.capability_requests()), 1)

        self.host.click("Beenden")
        self.assertEqual(program.wait_exit(timeout=30), 0)

    def test_error_notification_is_not_replaced_by_a_later_information_before_its_time(self):
        self.campus.notice(NOTICE)
        program = self.start(password="falsch", autologin=True, autorztext=True)
        failed = self.host.wait_notification("Login Fehler")
        # The notice came at once, but waits for the error's 20 seconds.
        notice = self.host.wait_notification("RZText", timeout=40)
        self.assertGreaterEqual(notice["time"] - failed["time"], 19.5)
        self.assertEqual(notice["replaces_id"], failed["id"])
        self.host.invoke(notice["id"])
        self.desktop.wait_window(r"^RZ Mitteilung \(RZText\)$", pid=program.proc.pid)


class NoNotificationServerScenario(unittest.TestCase):
    """A panel without a notification daemon: balloons come in a small window of the program's own."""

    def test_balloons_show_in_a_window_of_their_own_and_keep_their_click(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop, notifications=False)
        self.addCleanup(host.close)
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        campus.notice(NOTICE)
        program = harness.Program(campus, desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "falsch")
        program.seed_int("s_autologin", 1)
        program.seed_int("s_autorztext", 1)
        program.start()
        artifacts = harness.artifacts_dir(self.id())
        self.addCleanup(lambda: desktop.screenshot(os.path.join(artifacts, "end.png")))

        self.assertEqual(harness.wait_balloon(desktop, "Login Fehler"),
                         ("Login Fehler", "Überprüfen Sie Ihr LoginID und Passwort."))
        seen = time.monotonic()
        desktop.screenshot(os.path.join(artifacts, "error.png"))
        # The notice waits behind the error for the error's 20 seconds; a click on the error meanwhile
        # is not a click on the notice.
        time.sleep(5)
        self.assertEqual([t for t, _, _ in harness.balloons_now(desktop)], ["Login Fehler"])
        harness.click_balloon(desktop, "Login Fehler")
        self.assertEqual(harness.wait_balloon(desktop, "RZText"), ("RZText", NOTICE_TEXT))
        self.assertEqual([t for t, _, _ in harness.balloons_now(desktop)], ["RZText"])
        self.assertEqual(program.windows(name=r"^RZ Mitteilung"), [])
        desktop.screenshot(os.path.join(artifacts, "notice-balloon.png"))

        # xdotool's synchronous move waits some 15 s when the pointer is there already.
        desktop.xdotool("mousemove", "--sync", "5", "5")
        harness.click_balloon(desktop, "RZText")
        desktop.wait_window(r"^RZ Mitteilung \(RZText\)$", pid=program.proc.pid)
        harness.wait_for(lambda: not harness.balloons_now(desktop), what="the clicked balloon to go")
        harness.wait_for(lambda: program.value("last_rztext"), what="the notice to count as seen")
        self.assertLess(time.monotonic() - seen, 20, "the click ended the error's wait")

    def test_a_balloon_goes_after_its_time(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop, notifications=False)
        self.addCleanup(host.close)
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        program = harness.Program(campus, desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autologin", 1)
        program.start()
        self.assertEqual(harness.wait_balloon(desktop, "Login erfolgreich"),
                         ("Login erfolgreich", "Sie sind jetzt online."))
        seen = time.monotonic()
        harness.wait_for(lambda: not harness.balloons_now(desktop), timeout=20, what="the balloon to go")
        self.assertGreater(time.monotonic() - seen, 5)
        self.assertTrue(program.running(), program.output())


class NoTrayScenario(unittest.TestCase):
    """An X11 desktop without any tray (GNOME without the AppIndicator extension, a panel that died):
    the balloons still reach the student."""

    def start(self, desktop):
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        program = harness.Program(campus, desktop)
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autologin", 1)
        program.start()
        return program

    def test_balloons_go_to_the_notification_server(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop, watcher=False)
        self.addCleanup(host.close)
        program = self.start(desktop)
        login = host.wait_notification("Login erfolgreich")
        self.assertEqual(login["body"], "Sie sind jetzt online.")
        self.assertEqual(harness.balloons_now(desktop), [])
        self.assertTrue(program.running(), program.output())

    def test_the_window_shows_instead_and_a_plain_start_brings_it_back(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop, watcher=False)
        self.addCleanup(host.close)
        program = self.start(desktop)
        window = desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid, timeout=20)
        told = host.wait_notification("Kein Infobereich")
        self.assertIn("gnome-shell-extension-appindicator", told["body"])
        # Its close hides it; the menu entry's start, without a command, shows it again and nothing else.
        desktop.key("Escape", window=window)
        harness.wait_for(lambda: not program.windows(name="^ZEPA-Monitor$"), what="the window to hide")
        again = subprocess.run(program.command_line(), env=program.env(), capture_output=True, timeout=30,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(again.returncode, 0)
        desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid)
        self.assertEqual(len(program.windows(name="^ZEPA-Monitor$")), 1, "no box beside the window")

        # The notice comes once: a later start shows the window without it.
        program.stop()
        program.start()
        desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid, timeout=20)
        self.assertEqual([n["summary"] for n in host.notifications()].count("Kein Infobereich"), 1)

        # A tray that comes later gets the icon.
        late = sni_host.SniHost(desktop, notifications=False)
        self.addCleanup(late.close)
        late.item(timeout=10)
        self.assertTrue(program.running(), program.output())

    def test_without_a_notification_server_a_window_shows_them(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        program = self.start(desktop)
        self.assertEqual(harness.wait_balloon(desktop, "Login erfolgreich"),
                         ("Login erfolgreich", "Sie sind jetzt online."))
        self.assertTrue(program.running(), program.output())


class X11LateHostScenario(unittest.TestCase):
    """A session's panel comes after its autostart programs: the program started with an XEmbed tray
    only, or with none, and a status-notifier host registers later."""

    start = NoTrayScenario.start

    def test_the_item_replaces_the_xembed_icon_when_a_host_registers(self):
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        program = self.start(desktop)
        self.assertEqual(harness.wait_balloon(desktop, "Login erfolgreich"),
                         ("Login erfolgreich", "Sie sind jetzt online."))
        docked = lambda: [w for w in desktop.windows(pid=program.proc.pid) if w not in desktop.windows(klass="trayer")
                          and desktop.geometry(w)[2] <= 64]
        self.assertTrue(docked(), "the XEmbed icon before the host")
        host = sni_host.SniHost(desktop)
        self.addCleanup(host.close)
        registered = time.monotonic()
        host.item(timeout=10)
        print(f"item registered {time.monotonic() - registered:.2f} s after the host", flush=True)
        harness.wait_for(lambda: host.tooltip() == ("ZEPA-Monitor", f"10.0.1.23\n{PUBLIC}"), timeout=10,
                         what="the item's tool tip")
        # Never two icons.
        harness.wait_for(lambda: not docked(), timeout=10, what="the XEmbed icon to go")
        # The host's menu works, and balloons now go to its notification server.
        self.assertEqual([(c["label"], c["type"]) for c in host.menu()["children"]],
                         MENU[:4] + [("Logout", "standard")] + MENU[5:])
        host.click("Monitor")
        desktop.wait_window("^ZEPA-Monitor$", pid=program.proc.pid)
        host.click("Logout")
        host.wait_notification("Logout erfolgreich")
        self.assertTrue(program.running(), program.output())

    def test_a_host_that_registers_after_its_watcher_came_gets_the_item(self):
        desktop = harness.Desktop(tray=False)
        self.addCleanup(desktop.close)
        program = self.start(desktop)
        host = sni_host.SniHost(desktop, host=False)
        self.addCleanup(host.close)
        host.wait_notification("Login erfolgreich")
        self.assertEqual(host.items(), [])
        registered = time.monotonic()
        host.register_host()
        host.item(timeout=10)
        print(f"item registered {time.monotonic() - registered:.2f} s after the host", flush=True)
        self.assertTrue(program.running(), program.output())


class WaylandScenario(unittest.TestCase):
    """The program with Qt's Wayland plugin in a headless sway session, waybar as the tray host."""

    def setUp(self):
        self.desktop = harness.WaylandDesktop()
        self.addCleanup(self.desktop.close)
        # waybar shows no notifications: the host's notification server stands in.
        self.host = sni_host.SniHost(self.desktop, watcher=False)
        self.addCleanup(self.host.close)
        self.campus = harness.Campus().up()
        self.addCleanup(self.campus.close)
        self.artifacts = harness.artifacts_dir(self.id())

    def test_start_tray_item_window_and_balloon(self):
        program = harness.Program(self.campus, self.desktop, env=self.desktop.program_env())
        self.addCleanup(program.close)
        program.seed_credentials("demo", "demo1234")
        program.seed_int("s_autologin", 1)
        # A place stored in an X11 session, which Wayland cannot tell the program.
        program.seed_int("win_left", 123)
        program.seed_int("win_top", 45)
        program.start()
        self.addCleanup(lambda: self.desktop.screenshot(os.path.join(self.artifacts, "end.png")))
        login = self.host.wait_notification("Login erfolgreich")
        self.assertEqual(login["body"], "Sie sind jetzt online.")
        harness.wait_for(lambda: self.host.tooltip() == ("ZEPA-Monitor", f"10.0.1.23\n{PUBLIC}"), timeout=30,
                         what="the tool tip with the public address")
        self.assertEqual(self.host.find("Logout")["type"], "standard")
        # No window yet: the program starts in the tray.
        self.assertEqual(self.desktop.windows(pid=program.proc.pid), [])

        self.assertEqual(program.command("/SHOW").returncode, 0)
        window = harness.wait_for(lambda: [w for w in self.desktop.windows("^ZEPA-Monitor$", program.proc.pid)
                                           if w["focused"]], what="the monitor window with the focus")[0]
        self.assertGreaterEqual(window["rect"]["width"], 280)
        self.desktop.screenshot(os.path.join(self.artifacts, "monitor.png"))

        # The menu's "Monitor" hides it again, as from any tray.
        self.host.click("Monitor")
        harness.wait_for(lambda: not self.desktop.windows("^ZEPA-Monitor$", program.proc.pid),
                         what="the window to hide")
        self.assertEqual((program.int_value("win_left"), program.int_value("win_top")), (123, 45))

        # Windows opened from the menu come up with the focus; the compositor's close request (the
        # title bar's close button) closes them.
        # (Qt adds the program's name to a dialog's title on Wayland as on X11.)
        for item, title in (("Einstellungen", "^Einstellungen"), ("RZ Mitteilung", r"^RZ Mitteilung \(RZText\)"),
                            ("Umsatzstatistik", "^Umsatzstatistik"), ("Über", "^ZEPA-Monitor$")):
            with self.subTest(item):
                self.host.click(item)
                harness.wait_for(lambda: [w for w in self.desktop.windows(title, program.proc.pid) if w["focused"]],
                                 what=f"{title} with the focus")
                time.sleep(0.5)  # its first frame, for the picture
                self.desktop.screenshot(os.path.join(self.artifacts, item.replace(" ", "-") + ".png"))
                self.desktop.swaymsg(f"[pid={program.proc.pid} title=\"{title}\"]", "kill")
                harness.wait_for(lambda: not self.desktop.windows(title, program.proc.pid), what=f"{title} to close")
        self.host.click("Beenden")
        self.assertEqual(program.wait_exit(timeout=30), 0)


def started_with_login_at_start(test, desktop):
    """The program on a Wayland desktop in a campus of its own, logging in as it starts."""
    campus = harness.Campus().up()
    test.addCleanup(campus.close)
    program = harness.Program(campus, desktop, env=desktop.program_env())
    test.addCleanup(program.close)
    program.seed_credentials("demo", "demo1234")
    program.seed_int("s_autologin", 1)
    program.start()
    return program


class WaylandBarRestartScenario(unittest.TestCase):
    """waybar reloaded or restarted: its new watcher gets the item again, and without a notification
    daemon the balloons come in the program's own window."""

    def test_the_item_comes_back_when_the_bar_restarts(self):
        desktop = harness.WaylandDesktop()
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop, watcher=False)
        self.addCleanup(host.close)
        program = started_with_login_at_start(self, desktop)
        host.wait_notification("Login erfolgreich")
        tip = ("ZEPA-Monitor", f"10.0.1.23\n{PUBLIC}")
        harness.wait_for(lambda: host.tooltip() == tip, timeout=30, what="the item in the bar")

        desktop.stop_bar()
        desktop.start_bar()
        harness.wait_for(lambda: host.items() and host.tooltip() == tip, timeout=30,
                         what="the item in the restarted bar")
        desktop.screenshot(os.path.join(harness.artifacts_dir(self.id()), "bar.png"))
        self.assertEqual(host.find("Logout")["type"], "standard")
        host.click("Beenden")
        self.assertEqual(program.wait_exit(timeout=30), 0)

    def test_without_a_notification_daemon_a_window_shows_the_balloon(self):
        desktop = harness.WaylandDesktop()
        self.addCleanup(desktop.close)
        program = started_with_login_at_start(self, desktop)
        desktop.wait_window("^Login erfolgreich", program.proc.pid, timeout=30)
        time.sleep(0.5)  # its first frame, for the picture
        desktop.screenshot(os.path.join(harness.artifacts_dir(self.id()), "balloon.png"))
        harness.wait_for(lambda: not desktop.windows("^Login erfolgreich", program.proc.pid), timeout=20,
                         what="the balloon window to go after its time")
        self.assertTrue(program.running(), program.output())


class WaylandLateBarScenario(unittest.TestCase):
    """A session's autostart programs may start before its panel."""

    def test_the_first_bar_that_comes_gets_the_item(self):
        desktop = harness.WaylandDesktop(bar=False)
        self.addCleanup(desktop.close)
        host = sni_host.SniHost(desktop, watcher=False)
        self.addCleanup(host.close)
        program = started_with_login_at_start(self, desktop)
        # Balloons reach the notification server without a bar.
        host.wait_notification("Login erfolgreich")
        desktop.start_bar()
        harness.wait_for(lambda: host.tooltip() == ("ZEPA-Monitor", f"10.0.1.23\n{PUBLIC}"), timeout=30,
                         what="the item in the bar that came later")
        desktop.screenshot(os.path.join(harness.artifacts_dir(self.id()), "bar.png"))
        self.assertTrue(program.running(), program.output())


if __name__ == "__main__":
    unittest.main()
