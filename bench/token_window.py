#!/usr/bin/env python3
"""Measures how long the link's token stays readable in /proc/PID/cmdline after the program starts.

    python3 bench/token_window.py --exe build/release/hv-handler [--starts 200]

Each start runs the program at hv://TOKEN and reads its command line as fast as Python can, from
the moment the new program image is in place (Popen returns once exec has succeeded) until a read
no longer shows the token. Prints how many starts showed the token at all, and the mean, median,
95th percentile and largest time it stayed visible. The program is then stopped; it would only go
on to dial a relay that is not there.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time


def one_start(exe, token):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc = subprocess.Popen([exe, "hv://" + token], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = time.perf_counter()
    path = "/proc/%d/cmdline" % proc.pid
    seen = False
    gone_after = None
    needle = token.encode()
    while time.perf_counter() - started < 1.0:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError:
            break
        if needle in text:
            seen = True
            continue
        gone_after = time.perf_counter() - started
        break
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    return seen, gone_after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--starts", type=int, default=200)
    args = parser.parse_args()
    windows = []
    for i in range(args.starts):
        seen, gone_after = one_start(args.exe, "window-probe-%d-4f91c2" % i)
        if seen and gone_after is not None:
            windows.append(gone_after * 1000)
    print("starts: %d, token seen in: %d" % (args.starts, len(windows)))
    if windows:
        windows.sort()
        p95 = windows[min(len(windows) - 1, int(len(windows) * 0.95))]
        print("visible for ms: mean %.2f, median %.2f, p95 %.2f, max %.2f"
              % (statistics.mean(windows), statistics.median(windows), p95, windows[-1]))


if __name__ == "__main__":
    sys.exit(main())
