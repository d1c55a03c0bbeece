#!/usr/bin/python3
"""A status-notifier desktop on a test's session bus, without a screen: StatusNotifierWatcher with a
registered host, and a notification server that records every notification it is sent.

Run as a program (`sni_host.py serve [--no-watcher] [--no-notifications]`) it serves on the bus in
DBUS_SESSION_BUS_ADDRESS; the class SniHost starts it for a scenario and reads and clicks what the
program exports, as a panel does: the item's tool tip, the dbusmenu layout (after AboutToShow, as
hosts ask before they open the menu), clicks on menu items, and clicks on notifications.

Needs Debian's /usr/bin/python3 with python3-dbus and python3-gi.
"""

import json
import os
import subprocess
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
CONTROL = "org.zepa.TestHost"
PROPERTIES = "org.freedesktop.DBus.Properties"
MENU = "com.canonical.dbusmenu"


# --- the serving side ---------------------------------------------------------------------------


def _plain(value):
    """dbus-python values as JSON-friendly Python values."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [_plain(v) for v in value]
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus, host=True):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        # A watcher that comes before its host (Plasma's kded before the tray applet) says so.
        self.host = host
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")

    def _owner_changed(self, name, old, new):
        if new:
            return
        for item in list(self.items):
            if item.split("/", 1)[0] in (name, old):
                self.items.remove(item)
                self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        entry = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.host = True
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()


class NotificationServer(dbus.service.Object):
    def __init__(self, bus, log_path, markup):
        super().__init__(bus, NOTIFICATIONS_PATH)
        self.log_path = log_path
        self.markup = markup
        self.next_id = 1
        self.open = set()

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as", sender_keyword="sender")
    def GetCapabilities(self, sender=None):
        with open(self.log_path, "a") as f:
            f.write(json.dumps({"capabilities": str(sender)}) + "\n")
        return ["actions", "body"] + (["body-markup"] if self.markup else [])

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("zepa-test-host", "ZEPA-Monitor tests", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None):
        if replaces_id and replaces_id in self.open:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.open.add(nid)
        record = {"id": nid, "time": time.time(), "sender": str(sender), "app_name": str(app_name), "replaces_id": int(replaces_id),
                  "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                  "actions": [str(a) for a in actions], "hints": _plain(hints),
                  "expire_timeout": int(expire_timeout)}
        with open(self.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")
        return dbus.UInt32(nid)

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        if nid in self.open:
            self.open.discard(nid)
            self.NotificationClosed(nid, 3)

    @dbus.service.signal(NOTIFICATIONS, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NOTIFICATIONS, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    # The user's click, broadcast to every client as real servers do.
    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def InvokeAction(self, nid, action):
        self.ActionInvoked(nid, action)
        self.open.discard(int(nid))
        with open(self.log_path, "a") as f:
            f.write(json.dumps({"closed": int(nid)}) + "\n")
        self.NotificationClosed(nid, 2)


def serve(argv):
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    keep = []
    if "--no-watcher" not in argv:
        keep.append(dbus.service.BusName(f"org.kde.StatusNotifierHost-{os.getpid()}", bus))
        keep.append(Watcher(bus, host="--no-host" not in argv))
        keep.append(dbus.service.BusName(WATCHER, bus))
    log = argv[argv.index("--log") + 1]

    # What items tell their hosts, in order with the notifications: a panel refreshes on these.
    def signalled(*args, member=None, sender=None):
        with open(log, "a") as f:
            f.write(json.dumps({"signal": str(member), "sender": str(sender), "args": _plain(list(args))}) + "\n")
    for interface in (ITEM, MENU):
        bus.add_signal_receiver(signalled, dbus_interface=interface, member_keyword="member",
                                sender_keyword="sender")
    if "--no-notifications" not in argv:
        keep.append(NotificationServer(bus, log, "--markup" in argv))
        keep.append(dbus.service.BusName(NOTIFICATIONS, bus))
    print("ready", flush=True)
    GLib.MainLoop().run()


# --- the test's side ----------------------------------------------------------------------------


def _node(nid, props, children):
    """A menu entry as the tests read it: {id, label, type, enabled, toggle, props, children}."""
    return {"id": nid, "label": props.get("label", "").replace("__", "\0").replace("_", "").replace("\0", "_"),
            "type": props.get("type", "standard"), "enabled": props.get("enabled", True),
            "toggle": props.get("toggle-state"), "props": props, "children": children}


class CachedMenu:
    """A host's own copy of the exported menu: read once, then changed only by what the item tells
    (the signals, replayed from the serving program's log in the order they came) and by what the host
    asks when it opens a menu. Two habits, as real hosts have them:

    "updates": item properties come only from ItemsPropertiesUpdated; LayoutUpdated(parent) reads the
        menus again for their items, but keeps the properties of items it knows (GNOME's AppIndicator
        extension).
    "layout": a menu's items, with their properties, are read only when LayoutUpdated names that menu
        or AboutToShow of it says it changed (a host that reads the menu level by level, as Plasma does
        for submenus).
    """

    def __init__(self, host, habit):
        assert habit in ("updates", "levels")
        self.host = host
        self.mode = habit
        # A connection of its own: the item tells each host whether its copy is behind.
        self.bus = dbus.bus.BusConnection(host.desktop.bus_address)
        self.props = {}
        self.children = {}
        self.seen = len(host._entries())
        self._read(0, -1)

    def _menu(self):
        service, _ = self.host.item()
        return self.bus.get_object(service, self.host.property("Menu"), introspect=False)

    def _read(self, parent, depth):
        menu = self._menu()
        _, (nid, props, children) = menu.GetLayout(parent, depth, dbus.Array([], signature="s"), dbus_interface=MENU)
        self._take(int(nid), _plain(props), children, depth, root=True)

    def _take(self, nid, props, children, depth, root=False):
        keep = self.mode == "updates" and nid in self.props
        if not root and not keep:
            self.props[nid] = props
        if depth == 0:
            return
        self.children[nid] = [int(c[0]) for c in children]
        for cid, cprops, grandchildren in children:
            self._take(int(cid), _plain(cprops), grandchildren, depth - 1 if depth > 0 else -1)

    def refresh(self):
        """Takes in every signal the item's menu sent since the last look."""
        entries = self.host._entries()
        new, self.seen = entries[self.seen:], len(entries)
        for entry in new:
            if entry.get("signal") == "ItemsPropertiesUpdated":
                updated, removed = entry["args"]
                for nid, props in updated:
                    if nid in self.props:
                        self.props[nid].update(props)
                for nid, keys in removed:
                    for key in keys:
                        self.props.get(nid, {}).pop(key, None)
            elif entry.get("signal") == "LayoutUpdated":
                _, parent = entry["args"]
                self._read(parent, -1 if self.mode == "updates" else 1)

    def open(self, *labels):
        """Opens the top menu, or the submenu reached through labels, as the host does: AboutToShow
        first; a "levels" host reads the menu again when the answer says it changed."""
        self.refresh()
        nid = self.find(*labels)["id"] if labels else 0
        changed = self._menu().AboutToShow(nid, dbus_interface=MENU, timeout=60)
        self.refresh()
        if changed and self.mode == "levels":
            self._read(nid, 1)
        return bool(changed)

    def menu(self):
        def node(nid):
            return _node(nid, self.props.get(nid, {}), [node(c) for c in self.children.get(nid, [])])
        return node(0)

    def find(self, *labels):
        return self.host.find(*labels, menu=self.menu())

    def click(self, *labels):
        """Clicks the item as this copy shows it (its id there)."""
        entry = self.find(*labels)
        self.host.click_id(entry["id"])
        return entry


class SniHost:
    """The serving program on a desktop's session bus, and a client that acts as the panel."""

    def __init__(self, desktop, watcher=True, notifications=True, markup=False, host=True):
        import harness
        self.harness = harness
        self.desktop = desktop
        self.log = os.path.join(desktop.dir, f"notifications-{time.monotonic_ns()}.jsonl")
        open(self.log, "w").close()
        argv = ["/usr/bin/python3", os.path.abspath(__file__), "serve", "--log", self.log]
        argv += ([] if watcher else ["--no-watcher"]) + ([] if notifications else ["--no-notifications"])
        argv += ["--markup"] if markup else []
        argv += [] if host else ["--no-host"]
        self.out = os.path.join(desktop.dir, f"sni-host-{time.monotonic_ns()}.log")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(argv, env=desktop.env(), stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, preexec_fn=harness._die_with_parent)
        harness.register(self)
        self.bus = dbus.bus.BusConnection(desktop.bus_address)
        wanted = ([WATCHER] if watcher else []) + ([NOTIFICATIONS] if notifications else [])
        harness.wait_for(lambda: all(self.bus.name_has_owner(n) for n in wanted), timeout=20,
                         what="the status-notifier host")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            self.bus.close()
        except Exception:
            pass
        self.harness.release(self)

    def __repr__(self):
        return "SniHost()"

    # --- the item

    def items(self):
        """The items registered with the watcher, as "service/path"."""
        watcher = self.bus.get_object(WATCHER, "/StatusNotifierWatcher")
        return [str(i) for i in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPERTIES)]

    def register_host(self):
        """The host registers with a watcher that came without one."""
        watcher = self.bus.get_object(WATCHER, "/StatusNotifierWatcher")
        watcher.RegisterStatusNotifierHost("org.kde.StatusNotifierHost-late", dbus_interface=WATCHER)

    def item(self, timeout=20):
        """(service, path) of the one registered item, once there is one."""
        entry = self.harness.wait_for(self.items, timeout=timeout, what="a registered tray item")
        if len(entry) != 1:
            raise AssertionError(f"expected one item, found {entry}")
        service, _, path = entry[0].partition("/")
        return service, "/" + path

    def _item_object(self):
        return self.bus.get_object(*self.item(), introspect=False)

    def property(self, name):
        return _plain(self._item_object().Get(ITEM, name, dbus_interface=PROPERTIES))

    def tooltip(self):
        """(title, text) of the item's tool tip."""
        _, _, title, text = self.property("ToolTip")
        return title, text

    def activate(self):
        self._item_object().Activate(0, 0, dbus_interface=ITEM)

    def _menu(self):
        service, _ = self.item()
        return self.bus.get_object(service, self.property("Menu"), introspect=False)

    def cached_menu(self, habit):
        """A copy of the menu kept as a host with libdbusmenu's habits keeps it (see CachedMenu)."""
        return CachedMenu(self, habit)

    def menu(self, about_to_show=True, timeout=60):
        """The exported menu as nested dicts {id, label, enabled, toggle, props, children}. First asks
        AboutToShow for the top menu, as a panel does before it opens the menu."""
        menu = self._menu()
        if about_to_show:
            menu.AboutToShow(0, dbus_interface=MENU, timeout=timeout)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)

        def node(entry):
            nid, props, children = entry
            return _node(int(nid), _plain(props), [node(c) for c in children])
        return node(layout)

    def find(self, *labels, menu=None):
        """The menu entry reached through these labels (a submenu's label, then an item's)."""
        entry = menu or self.menu()
        for label in labels:
            matches = [c for c in entry["children"] if c["label"] == label]
            if not matches:
                raise AssertionError(f"no menu item {label!r} among {[c['label'] for c in entry['children']]}")
            entry = matches[0]
        return entry

    def click(self, *labels):
        """Opens the menu (AboutToShow) and clicks the item reached through labels."""
        entry = self.find(*labels)
        self.click_id(entry["id"])
        return entry

    def click_id(self, nid):
        self._menu().Event(nid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)

    # --- notifications

    def notifications(self):
        """Every notification received so far, in order, as dicts (see NotificationServer.Notify)."""
        entries = [e for e in self._entries() if "signal" not in e and "capabilities" not in e]
        # A click closes the notification: marked on its record, not listed as one of its own.
        closed = {}
        for i, e in enumerate(entries):
            if "closed" in e:
                closed[e["closed"]] = i
        return [dict(e, closed=closed.get(e["id"], -1) > i) for i, e in enumerate(entries) if "closed" not in e]

    def _entries(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def signals(self):
        """The names of the signals items and menus sent so far, in order (NewToolTip, LayoutUpdated...)."""
        return [e["signal"] for e in self._entries() if "signal" in e]

    def capability_requests(self):
        """The senders of every GetCapabilities call so far, in order."""
        return [e["capabilities"] for e in self._entries() if "capabilities" in e]

    def wait_notification(self, summary, timeout=30):
        """The latest notification with this summary, once one came."""
        def find():
            found = [n for n in self.notifications() if n["summary"] == summary]
            return found[-1] if found else None
        return self.harness.wait_for(find, timeout=timeout, interval=0.2, what=f"a notification {summary!r}")

    def invoke(self, nid, action="default"):
        """The user clicks notification nid (whoever sent it)."""
        server = self.bus.get_object(NOTIFICATIONS, NOTIFICATIONS_PATH, introspect=False)
        server.InvokeAction(dbus.UInt32(nid), action, dbus_interface=CONTROL)

    def notify_as_other_application(self, summary, body=""):
        """A notification of another program (this connection); returns its id."""
        server = self.bus.get_object(NOTIFICATIONS, NOTIFICATIONS_PATH, introspect=False)
        return int(server.Notify("Andere Anwendung", dbus.UInt32(0), "", summary, body, ["default", "Öffnen"],
                                 dbus.Dictionary({}, signature="sv"), dbus.Int32(5000),
                                 dbus_interface=NOTIFICATIONS))


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve(sys.argv[2:])
    else:
        sys.exit("usage: sni_host.py serve [--log FILE] [--no-watcher] [--no-notifications] [--markup]")
