#!/usr/bin/python3
"""Start-up time, idle memory and idle wake-ups of tray programs, side by side.

Each program runs on a private session bus with the test fixture desktop_session.py as its
desktop, on the X display named by DISPLAY. Per run it measures:
  registered  process start -> the tray item registered with the watcher
  shown       process start -> the watcher has read the item's properties (icon, tooltip,
              menu path), i.e. the program's event loop serves the desktop: the icon is shown
  cpu         user + system CPU time the process used up to "shown"
  rss         resident memory after it has been idle for SETTLE seconds
Then, once per program, the context switches of every thread over IDLE seconds of idle time
(a thread that sleeps without a timer has none), and then the system calls that strace counts
over another IDLE seconds when strace is installed.

Usage: measure.py [--runs N] [--idle S] NAME=COMMAND... (a COMMAND may hold arguments)
"""

import argparse
import json
import os
import queue
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "desktop_session.py")
SETTLE = 2.0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Desktop:
    def __init__(self, workdir):
        conf = os.path.join(workdir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(dir=workdir))
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.fixture = subprocess.Popen(
            ["/usr/bin/python3", FIXTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, env=env, bufsize=1)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.seq = 0
        self.wait("ready")

    def _read(self):
        for line in self.fixture.stdout:
            self.events.put((time.monotonic(), json.loads(line)))

    def wait(self, name, timeout=60.0, match=lambda e: True):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s event" % name)
            when, event = self.events.get(timeout=left)
            if event["event"] == name and match(event):
                return when, event

    def command(self, line):
        self.seq += 1
        seq = self.seq
        self.fixture.stdin.write(line + "\n")
        return self.wait("reply", match=lambda e: e.get("seq") == seq)[1]

    def close(self):
        self.fixture.stdin.close()
        self.fixture.wait(timeout=10)
        self.bus.terminate()
        self.bus.wait(timeout=10)


def cpu_ms(pid):
    """CPU time of every live thread of the process (scheduler statistics, in nanoseconds)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e6


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_switches(pid):
    """{tid: (name, voluntary + involuntary context switches)} for every thread."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            out[tid] = (status["Name"].strip(),
                        int(status["voluntary_ctxt_switches"]) +
                        int(status["nonvoluntary_ctxt_switches"]))
        except (FileNotFoundError, KeyError):
            pass
    return out


def start(desktop, command, home):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=desktop.address, QT_QPA_PLATFORM="xcb",
               HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    env.setdefault("DISPLAY", ":0")
    while not desktop.events.empty():  # a clean slate: nothing left over from the last run
        desktop.events.get_nowait()
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        t_reg, _ = desktop.wait("item_registered")
        t_shown, _ = desktop.wait("props", match=lambda e: e.get("reason") == "registered")
    except (TimeoutError, queue.Empty):
        proc.kill()
        proc.wait()
        raise SystemExit("%s never showed a tray icon on the fake desktop" % command[0])
    cpu = cpu_ms(proc.pid)
    return proc, (t_reg - t0) * 1000.0, (t_shown - t0) * 1000.0, cpu


def stop(desktop, proc):
    desktop.command("click Quit")
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    desktop.wait("item_unregistered", timeout=20)


def idle_profile(desktop, command, home, idle):
    proc, *_ = start(desktop, command, home)
    time.sleep(SETTLE + 1.0)  # past the desktop's own follow-up reads of the new item
    before = thread_switches(proc.pid)
    time.sleep(idle)
    after = thread_switches(proc.pid)
    # strace stops and resumes every thread when it attaches, so it counts in a window of its own.
    strace_counts = None
    if shutil.which("strace"):
        out = tempfile.NamedTemporaryFile(suffix=".strace", delete=False)
        tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out.name, "-p", str(proc.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(idle)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=10)
        strace_counts = parse_strace(out.name)
        os.unlink(out.name)
    stop(desktop, proc)
    per_thread = []
    for tid, (name, count) in sorted(after.items(), key=lambda kv: int(kv[0])):
        per_thread.append((name, count - before.get(tid, (name, 0))[1]))
    return per_thread, strace_counts


def parse_strace(path):
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    counts[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("programs", nargs="+", help="NAME=COMMAND")
    args = parser.parse_args()
    programs = [(p.split("=", 1)[0], shlex.split(p.split("=", 1)[1])) for p in args.programs]

    work = tempfile.mkdtemp(prefix="korvel-bench-")
    desktop = Desktop(work)
    results = {name: {"registered": [], "shown": [], "cpu": [], "rss": []} for name, _ in programs}
    try:
        for run in range(args.runs + 1):  # the first round warms the caches and is not counted
            for name, command in programs:
                home = tempfile.mkdtemp(prefix="home-", dir=work)
                proc, reg, shown, cpu = start(desktop, command, home)
                time.sleep(SETTLE)
                rss = rss_kb(proc.pid)
                stop(desktop, proc)
                if run:
                    r = results[name]
                    r["registered"].append(reg)
                    r["shown"].append(shown)
                    r["cpu"].append(cpu)
                    r["rss"].append(rss)
        idle = {name: idle_profile(desktop, command, tempfile.mkdtemp(prefix="home-", dir=work),
                                   args.idle)
                for name, command in programs}
    finally:
        desktop.close()
        shutil.rmtree(work, ignore_errors=True)

    med = {name: {k: statistics.median(v) for k, v in r.items()} for name, r in results.items()}
    base = programs[-1][0]
    print("%d runs each (medians; min..max), display %s" % (args.runs, os.environ.get("DISPLAY", ":0")))
    print("%-14s %-23s %-23s %-20s %s" % ("program", "registered ms", "shown ms", "cpu ms", "idle RSS kB"))
    for name, _ in programs:
        r = results[name]
        print("%-14s %6.1f (%5.1f..%5.1f)  %6.1f (%5.1f..%5.1f)  %5.1f (%4.1f..%4.1f)  %6d (%d..%d)" % (
            name, med[name]["registered"], min(r["registered"]), max(r["registered"]),
            med[name]["shown"], min(r["shown"]), max(r["shown"]),
            med[name]["cpu"], min(r["cpu"]), max(r["cpu"]),
            med[name]["rss"], min(r["rss"]), max(r["rss"])))
    for name, _ in programs[:-1]:
        print("%s / %s: shown %.2fx, registered %.2fx, cpu %.2fx, idle RSS %.2fx" % (
            name, base, med[name]["shown"] / med[base]["shown"],
            med[name]["registered"] / med[base]["registered"],
            med[name]["cpu"] / med[base]["cpu"], med[name]["rss"] / med[base]["rss"]))
        print("  goals: start-up <= 1.50x %s, idle RSS <= 1.30x %s" % (
            "met" if med[name]["shown"] <= 1.5 * med[base]["shown"] else "MISSED",
            "met" if med[name]["rss"] <= 1.3 * med[base]["rss"] else "MISSED"))
    print()
    print("Idle for %.0f s after %.0f s settling: context switches per thread" % (args.idle, SETTLE + 1.0))
    for name, _ in programs:
        per_thread, counts = idle[name]
        total = sum(c for _, c in per_thread)
        print("%-14s total %d: %s" % (name, total, ", ".join("%s %d" % t for t in per_thread)))
        if counts is not None:
            polls = {k: v for k, v in counts.items() if "poll" in k or "select" in k or "wait" in k}
            print("%-14s strace -c -f: %d system calls%s" % (
                "", sum(counts.values()),
                (" (" + ", ".join("%s %d" % kv for kv in sorted(polls.items())) + ")") if polls else ""))


if __name__ == "__main__":
    sys.exit(main())
