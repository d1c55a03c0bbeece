#!/usr/bin/python3
"""Pictures for the README and the guide of the program on GNOME, Plasma and XFCE, cut from what the
real-desktop scenarios keep (test_shell_gnome, test_shell_plasma, test_shell_xfce): the icon with its
menu and the limit action's submenu, and the notice's notification. Run the scenarios first, then:

    /usr/bin/python3 tests/e2e/screenshots_shells.py [ARTIFACTS_DIR [OUTPUT_DIR]]
        (default: build/e2e-artifacts and docs/)
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import shells  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOSTS = {"gnome": "test_shell_gnome.GnomeScenario", "plasma": "test_shell_plasma.PlasmaScenario",
         "xfce": "test_shell_xfce.XfceScenario"}


def main(artifacts, out):
    for host, scenario in HOSTS.items():
        kept = os.path.join(artifacts, f"{scenario}.test_icon_menu_and_notifications")
        before = os.path.join(kept, "before.png")
        for picture, name in (("submenu.png", "menu"), ("notification.png", "notification")):
            shot = os.path.join(kept, picture)
            # What the program added to the desktop: its icon, its menu, its notification.
            box = shells.changed_box(before, shot, margin=12)
            target = os.path.join(out, f"shell-{host}-{name}.png")
            subprocess.run(["convert", shot, "-crop", "{2}x{3}+{0}+{1}".format(*box), "+repage", "-strip",
                            target], check=True)
            print(target)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "e2e-artifacts"),
         sys.argv[2] if len(sys.argv) > 2 else os.path.join(REPO, "docs"))
