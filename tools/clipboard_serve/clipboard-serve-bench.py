#!/usr/bin/env python3
"""Reads a 32 MiB item from Kiv's X11 keeper and from `xclip -i` in the same run, with `xclip -o` as
the reader, and prints the time a read takes and the memory the serving process holds while it is
read (its anonymous resident memory: the shared libraries a Qt program maps are not the item's),
with the ratio of Kiv's keeper to xclip for each. Then 40 000 requests sent at once by one client
to the keeper (kiv-burst; `xclip -i` takes one request at a time and is left out): the time until
all are answered, and the processor time the keeper spent on them, which is how long the burst
holds its main thread.

Run under tools/with-test-services.sh (it needs an X server): `make clipboard-bench`.
Usage: clipboard-serve-bench.py KIV_EXECUTABLE [ROUNDS]
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SIZE = 32 << 20
TARGET = "application/x-large"


def pattern(size):
    block = bytes((i * 7) % 251 for i in range(251 * 4096))
    return (block * (size // len(block) + 1))[:size]


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qbytes(data):
    return struct.pack(">I", len(data)) + data


def keeper_input(formats):
    # What the keeper reads on its standard input: a QDataStream of the formats.
    out = struct.pack(">Ii", 0x4B495643, len(formats))
    for name, data in formats:
        out += qstring(name) + qbytes(data)
    return out


def anon_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def offered(target):
    run = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                         capture_output=True, timeout=20)
    return target.encode() in run.stdout.split()


def measure(pid, rounds, expected):
    """Seconds of each read, and the most anonymous memory the owner held during them (KiB)."""
    times = []
    peak = anon_kib(pid)
    stop = threading.Event()

    def sample():
        nonlocal peak
        while not stop.is_set():
            peak = max(peak, anon_kib(pid))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        for _ in range(rounds):
            start = time.monotonic()
            run = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", TARGET],
                                 capture_output=True, timeout=300)
            times.append(time.monotonic() - start)
            if run.stdout != expected:
                sys.exit(f"the read came back with {len(run.stdout)} of {len(expected)} bytes, or changed")
    finally:
        stop.set()
        sampler.join()
    return times, peak


BURST = 40000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def burst(tool, pid):
    """Seconds until BURST requests at once are all answered, and the owner's processor seconds."""
    before = cpu_seconds(pid)
    start = time.monotonic()
    run = subprocess.run([tool, str(BURST)], capture_output=True, timeout=300)
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        sys.exit(f"the burst was not answered whole: {run.stdout.decode().strip()}")
    return elapsed, cpu_seconds(pid) - before


def wait_until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    kiv = sys.argv[1]
    tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(kiv))), "tools", "kiv-burst")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data = pattern(SIZE)
    results = {}

    def served_by(process, ready, bursts=False):
        try:
            if not ready():
                sys.exit(f"{process.args[0]} did not take the clipboard")
            before = anon_kib(process.pid)
            return (before,) + measure(process.pid, rounds, data) + (burst(tool, process.pid) if bursts else (0, 0))
        finally:
            process.kill()
            process.wait()

    with tempfile.NamedTemporaryFile() as item:
        item.write(data)
        item.flush()
        xclip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", TARGET, "-i", item.name],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results["xclip -i"] = served_by(xclip, lambda: wait_until(lambda: offered(TARGET)))

    keeper = subprocess.Popen([kiv, "--keep-clipboard-x11"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)

    def keeper_ready():
        keeper.stdin.write(keeper_input([("text/plain", b"kept text"), (TARGET, data)]))
        keeper.stdin.close()
        return keeper.stdout.readline().strip() == b"ready"

    results["Kiv's keeper"] = served_by(keeper, keeper_ready, bursts=True)

    print(f"Reading {SIZE >> 20} MiB with xclip -o, {rounds} rounds each "
          f"({os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")
    print(f"{'owner':14} {'median s':>9} {'min s':>7} {'max s':>7} {'anon before MB':>15} {'anon peak MB':>13}")
    for name, (before, times, peak, _, _) in results.items():
        print(f"{name:14} {statistics.median(times):9.3f} {min(times):7.3f} {max(times):7.3f} "
              f"{before / 1024:15.1f} {peak / 1024:13.1f}")
    ours, theirs = results["Kiv's keeper"], results["xclip -i"]
    print(f"keeper / xclip: time {statistics.median(ours[1]) / statistics.median(theirs[1]):.2f}, "
          f"peak memory {ours[2] / max(theirs[2], 1):.2f}")
    _, _, _, elapsed, cpu = ours
    print(f"{BURST} requests at once (text and TARGETS) to the keeper: all answered in {elapsed:.2f} s, "
          f"the keeper busy {cpu:.2f} s")


if __name__ == "__main__":
    main()
