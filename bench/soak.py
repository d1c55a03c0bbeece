#!/usr/bin/python3
"""Crash soak: the logged-in program is killed with SIGKILL at random moments while iperf3 drives
outside traffic to the student, and started again each time. After every kill it checks what a
student relies on:

  - the store passes PRAGMA integrity_check;
  - nothing that was handed over is lost: the stored download counter is at least the highest value
    seen in the store while the program ran;
  - the counter never exceeds the ground truth (nftables ingress counter) of the same span;
  - the log file holds only whole records (every fourth start closes missed days, so it grows);
  - the next start is the first instance again (the stale socket and lock are recovered).

Then the capture helpers: killing the program ends its helpers (they have nobody left to count for;
the goal is within a second), and killing both helpers under traffic makes the program start new ones
(goal: within a second), the bytes lost per kill being about one batch (100,000 bytes) plus what
passed while no helper read. The times are printed; only a helper that outlives its program or is
never replaced is a violation.

It prints one line per kill with the loss (ground truth minus counter over the program's life, the
traffic and the program ended together) and a summary per rate. A kill may lose what had not been
handed over yet: the helper's pending batch, what waited in the socket to the program, and the packets
in the kernel's current ring block, which the helper sees only once the block is full or times out; the summary gives the largest loss against that bound. The exit code is 1 when any check
failed (with --strict-loss also when a loss exceeded the bound; a loaded machine lets the capture
fall behind by more than one block).

    /usr/bin/python3 bench/soak.py [--kills N] [--rates 100M,200M,1G] [--seed S] [--strict-loss] [BUILD_DIR]

Run as root (network namespaces).
"""

import argparse
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IPERF_PORT = 5201

# What one kill may lose: the capture thread's pending batch (under 100,000 bytes) plus one block of
# libpcap's TPACKET_V3 ring. libpcap sizes a block to its 256 KiB frame; with the program's 64-byte
# snapshot every packet takes a 160-byte slot (headers, link address, reserve, 16-byte alignment)
# and stands for at most 1500 IP bytes on a wire with the usual MTU.
BATCH_BYTES = 100000
RING_BLOCK_BYTES = 262144
RING_SLOT_BYTES = 160
MTU_IP_BYTES = 1500
MOST_LOSS_PER_KILL = BATCH_BYTES + (RING_BLOCK_BYTES - 48) // RING_SLOT_BYTES * MTU_IP_BYTES

RECORD = re.compile(rb"TimePeriod        = [^\r\n]+ --- [^\r\n]+\r\n"
                    rb"LastTransfer      = [^\r\n]+\r\n"
                    rb"BytesDownloaded   = -?\d+\r\n"
                    rb"BytesUploaded     = -?\d+\r\n\r\n")


def parse_args():
    parser = argparse.ArgumentParser(description="Kills the logged-in program under traffic and checks it.")
    parser.add_argument("--kills", type=int, default=100, help="kills in all, spread over the rates")
    parser.add_argument("--rates", default="100M,200M,1G", help="iperf3 rates, comma-separated")
    parser.add_argument("--helper-kills", type=int, default=None,
                        help="kills of the capture helpers, spread over the rates (default: as --kills)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (printed when not given)")
    parser.add_argument("--strict-loss", action="store_true",
                        help="count a loss above one batch plus one ring block as a violation")
    parser.add_argument("build", nargs="?", default=None, help="build directory (default: build/)")
    return parser.parse_args()


def whole_records(data):
    """True when the log file is nothing but complete records."""
    position = 0
    while position < len(data):
        match = RECORD.match(data, position)
        if not match:
            return False
        position = match.end()
    return True


class Soak:
    def __init__(self, harness, campus, desktop, rng, strict):
        self.h = harness
        self.strict = strict
        self.campus = campus
        self.desktop = desktop
        self.rng = rng
        self.program = harness.Program(campus, desktop)
        self.program.seed_credentials("demo", "demo1234")
        self.starts = 0

    def start(self):
        """Starts the program, logs it in and waits until both captures run."""
        self.starts += 1
        if self.starts % 4 == 0:
            # Two days ago: the start closes the missed days, so the log grows while kills go on.
            self.program.seed_date("date", self.program.date_value("date") - 2)
        self.program.start()
        pid = self.program.proc.pid
        # Only a first instance captures; a start that took the stale socket for a running program
        # would forward and end instead.
        self.h.wait_for(lambda: len(self.h.capture_threads(pid)) == 2 or self.program.proc.poll() is not None,
                        timeout=20, what="the capture threads")
        if self.program.proc.poll() is not None:
            raise RuntimeError("the start after a kill was not the first instance:\n" + self.program.output())
        login = self.program.command("/LOGIN")
        if login.returncode != 0 or not self.campus.ping():
            raise RuntimeError("the login failed:\n" + self.program.output())

    def iperf(self, rate):
        return subprocess.Popen(self.campus.exec_prefix() + [
            "iperf3", "-c", self.campus.info["hosts"]["outside"], "-p", str(IPERF_PORT), "-R", "-t", "10",
            "-b", rate], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            env=self.h.clean_env())

    def kill_helpers_once(self, rate):
        """Both capture helpers killed under traffic; returns (loss, truth, seconds until new helpers run,
        violations). The program ends cleanly afterwards, so its count is final."""
        violations = []
        self.start()
        time.sleep(1.0)
        pid = self.program.proc.pid
        truth0 = self.campus.truth()["down"]
        counter0 = self.program.int64_value("downloaded") or 0
        iperf = self.iperf(rate)
        time.sleep(self.rng.uniform(0.5, 4.0))
        old = set(self.h.capture_helpers(pid))
        for helper in old:
            os.kill(helper, signal.SIGKILL)
        killed = time.monotonic()
        while len(set(self.h.capture_helpers(pid)) - old) < 2 and time.monotonic() - killed < 10:
            time.sleep(0.01)
        restarted = time.monotonic() - killed
        # The time is printed, not judged: only a program that never starts new helpers is at fault.
        if len(set(self.h.capture_helpers(pid)) - old) < 2:
            violations.append("no new capture helpers within 10 s")
        iperf.wait()
        time.sleep(0.3)
        self.program.proc.send_signal(signal.SIGTERM)
        if self.program.wait_exit(timeout=30) != 0:
            violations.append("the program did not end cleanly after the helpers' kill")
        truth = self.campus.truth()["down"] - truth0
        counted = (self.program.int64_value("downloaded") or 0) - counter0
        if counted > truth:
            violations.append(f"counter above the truth: {counted} > {truth}")
        return truth - counted, truth, restarted, violations

    def kill_once(self, rate):
        """One life of the program ended by SIGKILL under traffic; returns (loss, violations)."""
        violations = []
        self.start()
        time.sleep(1.0)  # the echo services' answers are handed over or stay pending, not in flight
        truth0 = self.campus.truth()["down"]
        counter0 = self.program.int64_value("downloaded") or 0
        helpers = self.h.capture_helpers(self.program.proc.pid)
        iperf = self.iperf(rate)
        deadline = time.monotonic() + self.rng.uniform(0.5, 4.0)
        seen = counter0
        while time.monotonic() < deadline:
            try:
                seen = max(seen, self.program.int64_value("downloaded") or 0)
            except RuntimeError:
                pass  # a read that met the writer's lock; the next one counts
            # Every read holds a lock that the program's writes wait on: a few polls a second are enough.
            time.sleep(0.2)
        # The traffic and the program end together. `campusctl exec` execs down to iperf3, so the client
        # is iperf's own pid; killed only after the program had been reaped, it sent on meanwhile, and the
        # truth counted bytes that no living program could see.
        for pid in [iperf.pid] + children(iperf.pid) + [self.program.proc.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        killed = time.monotonic()
        while any(alive(helper) for helper in helpers) and time.monotonic() - killed < 10:
            time.sleep(0.01)
        helpers_ended = time.monotonic() - killed
        if any(alive(helper) for helper in helpers):
            violations.append("the capture helpers outlived the program by 10 s")
        iperf.wait()
        self.program.proc.wait()
        time.sleep(0.3)  # what was in flight reaches the truth's counter
        truth1 = self.campus.truth()["down"]

        check = self.program.sql("PRAGMA integrity_check")
        if [row.get("integrity_check") for row in check] != ["ok"]:
            violations.append(f"integrity_check: {check}")
        counter1 = self.program.int64_value("downloaded") or 0
        if counter1 < seen:
            violations.append(f"handed-over bytes lost: stored {counter1} < seen {seen}")
        counted, truth = counter1 - counter0, truth1 - truth0
        if counted > truth:
            violations.append(f"counter above the truth: {counted} > {truth}")
        log = self.program.read_log()
        if log is not None and not whole_records(log):
            violations.append("log file holds a partial record")
        loss = truth - counted
        if self.strict and loss > MOST_LOSS_PER_KILL:
            violations.append(f"loss {loss} above one batch plus one ring block ({MOST_LOSS_PER_KILL})")
        return loss, truth, helpers_ended, violations

    def finish(self):
        """A last start shows that the instance after the last kill is the first one again."""
        self.start()
        self.program.proc.send_signal(signal.SIGTERM)
        if self.program.wait_exit(timeout=30) != 0:
            raise RuntimeError("the program did not end cleanly:\n" + self.program.output())


def alive(pid):
    """A process that still runs (a zombie has ended; its parent has not reaped it yet)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    """Every descendant of pid."""
    found = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            direct = [int(p) for p in f.read().split()]
    except OSError:
        return found
    for child in direct:
        found += children(child) + [child]
    return found


def main():
    args = parse_args()
    if args.build:
        os.environ["ZEPA_BUILD_DIR"] = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
    import harness

    harness.require_root()
    harness.sweep_stale()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    rates = [r for r in args.rates.split(",") if r]
    print(f"crash soak: {args.kills} kills over {', '.join(rates)} (seed {seed}); most loss allowed per kill "
          f"{MOST_LOSS_PER_KILL} bytes (one batch plus one ring block)", flush=True)

    desktop = harness.Desktop()
    campus = harness.Campus().up()
    outside = campus.info["namespaces"]["outside"]
    server = subprocess.Popen(["ip", "netns", "exec", outside, "iperf3", "-s", "-B", campus.info["hosts"]["outside"],
                               "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, env=harness.clean_env())
    losses = {rate: [] for rate in rates}
    helper_losses = {rate: [] for rate in rates}
    helpers_ended = []
    restarts = []
    all_violations = []
    try:
        time.sleep(1)
        soak = Soak(harness, campus, desktop, rng, args.strict_loss)
        for kill in range(args.kills):
            rate = rates[kill % len(rates)]
            loss, truth, ended, violations = soak.kill_once(rate)
            losses[rate].append(loss)
            helpers_ended.append(ended)
            all_violations += [f"kill {kill + 1}: {v}" for v in violations]
            print(f"kill {kill + 1:>3} at {rate:>5}: truth {truth:>11} loss {loss:>9} helpers ended after "
                  f"{ended:.3f} s{'  ' + '; '.join(violations) if violations else ''}", flush=True)
        helper_kills = args.kills if args.helper_kills is None else args.helper_kills
        for kill in range(helper_kills):
            rate = rates[kill % len(rates)]
            loss, truth, restarted, violations = soak.kill_helpers_once(rate)
            helper_losses[rate].append(loss)
            restarts.append(restarted)
            all_violations += [f"helper kill {kill + 1}: {v}" for v in violations]
            print(f"helper kill {kill + 1:>3} at {rate:>5}: truth {truth:>11} loss {loss:>9} new helpers after "
                  f"{restarted:.3f} s{'  ' + '; '.join(violations) if violations else ''}", flush=True)
        soak.finish()
        soak.program.close()
    finally:
        server.terminate()
        server.wait()
        harness.teardown_all()

    print()
    print(f"{'rate':>6} {'kills':>6} {'loss median':>12} {'loss max':>10} {'max/bound':>10}")
    for rate in rates:
        if losses[rate]:
            most = max(losses[rate])
            print(f"{rate:>6} {len(losses[rate]):>6} {statistics.median(losses[rate]):>12.0f} {most:>10} "
                  f"{most / MOST_LOSS_PER_KILL:>10.2f}")
    print()
    print("capture helpers killed under traffic (the program runs on and ends cleanly):")
    print(f"{'rate':>6} {'kills':>6} {'loss median':>12} {'loss max':>10} {'max/batch':>10}")
    for rate in rates:
        if helper_losses[rate]:
            most = max(helper_losses[rate])
            print(f"{rate:>6} {len(helper_losses[rate]):>6} {statistics.median(helper_losses[rate]):>12.0f} "
                  f"{most:>10} {most / BATCH_BYTES:>10.2f}")
    if helpers_ended:
        print(f"helpers ended after the program's kill: at most {max(helpers_ended):.3f} s")
    if restarts:
        print(f"new helpers after the helpers' kill: at most {max(restarts):.3f} s")
    print(f"kills {sum(len(v) for v in losses.values())}, helper kills {len(restarts)}, "
          f"violations {len(all_violations)}")
    for violation in all_violations:
        print("  " + violation)
    return 1 if all_violations else 0


if __name__ == "__main__":
    sys.exit(main())
