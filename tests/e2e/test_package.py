"""The Debian package as a student gets it: built by scripts/package.sh, checked by Debian's tools,
installed with apt-get, run as a normal user in the simulated campus, and purged without a trace.

The package is installed on this machine for the duration of one test and purged in its cleanup,
also when the test fails or the run is ended by a signal or the time limit."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

MB = 1 << 20
PACKAGE = "zepa-monitor"
PROGRAM = "/usr/bin/zepa-monitor"
HELPER = "/usr/libexec/zepa-monitor/zepa-capture"
STUDENT_USER = "zepa-student"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
DOC = "/usr/share/doc/zepa-monitor/"
# Every file the package may hold: the program and its desktop files, nothing of the simulation or
# the tests.
EXPECTED_FILES = {
    PROGRAM,
    HELPER,
    "/usr/share/applications/zepa-monitor.desktop",
    "/usr/share/metainfo/example.zepa.monitor.metainfo.xml",
    "/usr/share/man/man1/zepa-monitor.1.gz",
    "/usr/share/icons/hicolor/scalable/apps/zepa-monitor.svg",
    *(f"/usr/share/icons/hicolor/{s}x{s}/apps/zepa-monitor.png" for s in ICON_SIZES),
    *(DOC + name for name in ("copyright", "changelog.gz", "ANLEITUNG.md", "monitor-green.png",
                              "monitor-olive.png", "monitor-maroon.png", "tray-menu.png", "tray-states.png",
                              "settings-dialog.png", "login-dialog.png", "notice-window.png",
                              "statistic-window.png", "history-window.png", "history-months.png",
                              "history-programs.png",
                              "countdown-window.png", "sni-warning-100.png", "sni-limit-100.png",
                              "error-no-adapter.png", "error-no-capture.png")),
    *(f"{DOC}shell-{shell}-{what}.png" for shell in ("gnome", "plasma", "xfce")
      for what in ("menu", "notification")),
}
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]


def run(*command, timeout=600):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=harness.clean_env())


def installed():
    status = run("dpkg-query", "-W", "-f", "${Status}", PACKAGE).stdout
    return "installed" in status.split()


def traces():
    """Every file or folder named after the package in the places a package writes to."""
    named = re.compile(r"zepa[-_.]?monitor|example\.zepa", re.I)
    found = []
    for root in ("/usr/bin", "/usr/share", "/etc", "/var/lib/dpkg/info"):
        for dirpath, dirnames, filenames in os.walk(root):
            found += [os.path.join(dirpath, n) for n in dirnames + filenames if named.search(n)]
    return sorted(found)


class InstalledPackage:
    """The package installed with apt-get for one test; close() purges it (a harness resource, so a
    signal or the time limit purges it too). One run at a time holds the machine's package."""

    def __init__(self, deb):
        self.deb = deb
        self.lock = open("/run/lock/zepa-monitor-package-test.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        harness.register(self)

    def install(self):
        return run(*APT, "install", "--no-install-recommends", os.path.abspath(self.deb))

    def purge(self):
        return run(*APT, "purge", PACKAGE)

    def close(self):
        try:
            if installed():
                result = self.purge()
                if result.returncode != 0:
                    print(f"harness: purging {PACKAGE} failed: {result.stderr}", flush=True)
        finally:
            self.lock.close()
            harness.release(self)

    def __repr__(self):
        return f"InstalledPackage({self.deb})"


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # From the build under test when CTest names it (ZEPA_PACKAGE_FROM) and it has the package's
        # flags; otherwise from the release build in build-package/, which later runs reuse.
        result = run("bash", os.path.join(harness.REPO, "scripts", "package.sh"), timeout=1500)
        if result.returncode != 0:
            raise AssertionError(f"scripts/package.sh failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
        debs = glob.glob(os.path.join(harness.REPO, "dist", "zepa-monitor_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_holds_only_the_program_and_its_desktop_files_and_passes_debians_checks(self):
        version = re.search(r"^project\(ZepaMonitor VERSION ([0-9.]+)", open(os.path.join(harness.REPO, "CMakeLists.txt")).read(), re.M).group(1)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"zepa-monitor_{version}_{arch}.deb")
        self.assertEqual(self.field("Version"), version)

        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {line.split()[-1].lstrip(".") for line in listing if not line.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        for line in listing:
            self.assertIn(" root/root ", line)

        # Depends comes from the program's shared libraries, with the versions dpkg-shlibdeps finds.
        depends = self.field("Depends")
        for library in ("libc6 (>=", "libqt6core6 (>=", "libqt6widgets6 (>=", "libcurl4 (>=", "libpcap0.8 (>=",
                        "libsqlite3-0 (>=", "libcap2-bin"):
            self.assertIn(library, depends)
        # The pictures are drawn at build time: Qt's SVG module is no longer needed.
        self.assertNotIn("libqt6svg6", depends)
        # Qt's own dialog buttons in German.
        self.assertIn("qt6-translations-l10n", self.field("Recommends"))

        lintian = run("lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb)
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
        self.assertNotRegex(lintian.stdout, r"(?m)^E: ")

        unpacked = tempfile.mkdtemp(prefix="zepa-deb-")
        self.addCleanup(shutil.rmtree, unpacked, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", self.deb, unpacked], check=True)
        desktop = run("desktop-file-validate", unpacked + "/usr/share/applications/zepa-monitor.desktop")
        self.assertEqual((desktop.returncode, desktop.stdout + desktop.stderr), (0, ""))
        appstream = run("appstreamcli", "validate", "--no-net", "--pedantic",
                        unpacked + "/usr/share/metainfo/example.zepa.monitor.metainfo.xml")
        self.assertEqual(appstream.returncode, 0, appstream.stdout + appstream.stderr)

    def test_maintainer_script_explains_in_german_when_the_capabilities_cannot_be_set(self):
        # A file system without extended attributes, as setcap meets it.
        fake = tempfile.mkdtemp(prefix="zepa-setcap-")
        self.addCleanup(shutil.rmtree, fake, ignore_errors=True)
        with open(os.path.join(fake, "setcap"), "w") as f:
            f.write("#!/bin/sh\necho 'Failed to set capabilities on file' >&2\nexit 1\n")
        os.chmod(os.path.join(fake, "setcap"), 0o755)
        control = tempfile.mkdtemp(prefix="zepa-control-")
        self.addCleanup(shutil.rmtree, control, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        env = harness.clean_env()
        env["PATH"] = fake + ":" + env.get("PATH", "/usr/bin:/bin")
        result = subprocess.run(["sh", os.path.join(control, "postinst"), "configure"], capture_output=True,
                                text=True, env=env, timeout=30)
        # The installation goes on: the program starts and ends cleanly without the rights.
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("nicht gegeben werden", result.stderr)
        self.assertIn(f"setcap cap_net_raw+ep {HELPER}", result.stderr)

    def test_installed_program_counts_exactly_as_a_normal_user_and_purges_without_a_trace(self):
        package = InstalledPackage(self.deb)
        self.addCleanup(package.close)
        if installed():
            package.purge()
        before = traces()
        result = package.install()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("nicht gegeben werden", result.stderr)

        # The helper is the package's only file with a capability, and it holds cap_net_raw alone.
        listed = run("dpkg", "-L", PACKAGE).stdout.split()
        holding = [line.split() for line in run("getcap", *[p for p in listed if os.path.isfile(p)]).stdout
                   .splitlines()]
        self.assertEqual(holding, [[HELPER, "cap_net_raw=ep"]])
        self.assertEqual(run("man", "-w", PACKAGE).stdout.strip(), "/usr/share/man/man1/zepa-monitor.1.gz")

        user = harness.ensure_user(self, STUDENT_USER)
        campus = harness.Campus().up()
        self.addCleanup(campus.close)
        program = harness.counts_exactly_as_a_normal_user(self, campus, PROGRAM, user, 6 * MB, 2 * MB)
        self.assertEqual(program.helper_binaries, {HELPER})

        result = package.purge()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(installed())
        self.assertEqual([path for path in EXPECTED_FILES if os.path.lexists(path)], [])
        self.assertEqual(traces(), before)
        # What stays is the student's own store, in their home.
        self.assertTrue(os.path.exists(program.store))


if __name__ == "__main__":
    unittest.main()
