#!/usr/bin/env python3
"""Click to first byte at a given round-trip time to the relay: the time from the program's start
to the first byte of a service that speaks first (like an SSH server) at the client, and for a
later connection of the same link the time from its connect to that byte.

    python3 bench/first_byte.py --build build/test [--before /path/to/other/hv-handler]
                                [--rtt 0,50] [--runs 7] [--later-after 1.0]

A latency shim sits between the program and the relay stand-in: a TCP proxy that holds each
chunk for half the round trip in each direction, and holds a new connection's first bytes toward
the relay for one more round trip (the TCP handshake the loopback connect skipped). The program
dials the endpoints it was built with; the shim listens there (localhost, both 127.0.0.1 and ::1)
and the stand-in on a free port behind it. Round trips are the difference of the medians at each
round-trip time and at 0 ms, divided by the round-trip time: what stays the same (the client's
start, the program's own work) cancels out.

Peak resident set of hv-handler (VmHWM, sampled from /proc) is reported beside the times.
"""

import argparse
import asyncio
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLIENT = r'''#!/usr/bin/env python3
import os, socket, sys, time
url = sys.argv[1]
host, port = url.split("://", 1)[1].rstrip("/").rsplit(":", 1)
def first_byte():
    s = socket.create_connection((host, int(port)))
    s.recv(1)
    return s
a = first_byte()
t1 = time.time_ns()
time.sleep(float(os.environ["FB_LATER_AFTER"]))
t2 = time.time_ns()
b = first_byte()
t3 = time.time_ns()
with open(os.environ["FB_OUT"], "w") as f:
    f.write(f"{t1} {t2} {t3}\n")
a.close()
b.close()
'''


def log(*items):
    print(*items, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LoopServer:
    """A server on an event loop of its own thread; `_listen` starts it on that loop."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        self.ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self._listen()
        self.ready.set()
        self.loop.run_forever()


class Shim(LoopServer):
    """The latency shim."""

    def __init__(self, listen_port, target_port):
        self.listen_port, self.target_port = listen_port, target_port
        self.delay = 0.0  # one way, seconds
        super().__init__()

    def _listen(self):
        servers = []
        for host in ("127.0.0.1", "::1"):
            try:
                servers.append(self.loop.run_until_complete(
                    asyncio.start_server(self._serve, host, self.listen_port)))
            except OSError:
                pass
        if not servers:
            raise RuntimeError("the shim could not listen")

    async def _pipe(self, reader, writer, hold_until):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                at, data = await queue.get()
                wait = at - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    try:
                        writer.write_eof()
                    except OSError:
                        pass
                    return
                writer.write(data)
                await writer.drain()

        task = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(65536)
                at = max(time.monotonic(), hold_until) + self.delay
                queue.put_nowait((at, data or None))
                if not data:
                    break
            await task
        except (ConnectionError, OSError):
            task.cancel()
        finally:
            writer.close()

    async def _serve(self, reader, writer):
        accepted = time.monotonic()
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        # The client's bytes leave once its TCP handshake would have ended: one round trip.
        await asyncio.gather(self._pipe(reader, up_writer, accepted + 2 * self.delay),
                             self._pipe(up_reader, writer, 0), return_exceptions=True)


class Service(LoopServer):
    """Speaks first, like an SSH server, and then waits for the client's end."""

    def _listen(self):
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        writer.write(b"SSH-2.0-bench\r\n")
        await writer.drain()
        try:
            while await reader.read(65536):
                pass
        except ConnectionError:
            pass
        writer.close()


def build_setting(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"{name} not in {build}")


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder with hv-handler and the stand-in")
    parser.add_argument("--before", help="another hv-handler (built with the same relay endpoints) to compare")
    parser.add_argument("--rtt", default="0,50", help="round-trip times in ms, comma-separated; 0 first")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--later-after", type=float, default=1.0,
                        help="seconds between the first connection's first byte and the later connection")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    standin = os.path.join(build, "tools", "hv-relay-standin")
    primary = build_setting(build, "HV_RELAY_PRIMARY")
    relay_port = int(primary.rsplit(":", 1)[1])
    programs = [("after", os.path.join(build, "hv-handler"))]
    if args.before:
        programs.insert(0, ("before", os.path.abspath(args.before)))
    rtts = [int(x) for x in args.rtt.split(",")]

    work = tempfile.mkdtemp(prefix="hv-first-byte-")
    certs = os.path.join(work, "certs")
    subprocess.run([standin, "--make-certs", certs], check=True, stdout=subprocess.DEVNULL)
    ca = os.path.join(certs, "ca.pem")
    trusted = os.path.join(work, "trusted")
    os.makedirs(trusted)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                  capture_output=True, text=True).stdout.strip()
    os.symlink(ca, os.path.join(trusted, subject_hash + ".0"))
    desktop = os.path.join(work, "desktop")
    os.makedirs(desktop)
    opener = os.path.join(desktop, "xdg-open")
    with open(opener, "w") as f:
        f.write(CLIENT)
    os.chmod(opener, 0o755)
    out = os.path.join(work, "times")
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "SSL_CERT_FILE"):
        env.pop(name, None)
    env.update(PATH=desktop + ":" + env.get("PATH", "/usr/bin:/bin"), SSL_CERT_DIR=trusted, FB_OUT=out,
               FB_LATER_AFTER=str(args.later_after))

    service = Service()
    backend = free_port()
    relay = subprocess.Popen([standin, "--listen", f"primary=127.0.0.1:{backend}", "--certs", certs,
                              "--token", f"bench=ssh,target=127.0.0.1:{service.port}"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in relay.stdout:
        if line.strip() == "ready":
            break
    threading.Thread(target=lambda: [None for _ in relay.stdout], daemon=True).start()
    shim = Shim(relay_port, backend)

    results = {}  # (program, rtt) -> lists
    try:
        for run in range(args.runs):
            for rtt in rtts:
                shim.delay = rtt / 2000.0
                for name, exe in programs:
                    if os.path.exists(out):
                        os.unlink(out)
                    started = time.time_ns()
                    p = subprocess.Popen([exe, "hv://bench"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    hwm = None
                    while p.poll() is None:
                        hwm = peak_kib(p.pid) or hwm
                        time.sleep(0.01)
                    try:
                        with open(out) as f:
                            t1, t2, t3 = (int(x) for x in f.read().split())
                    except (OSError, ValueError):
                        log(f"{name} at {rtt} ms: no first byte (status {p.returncode})")
                        continue
                    r = results.setdefault((name, rtt), {"first": [], "later": [], "kib": []})
                    r["first"].append((t1 - started) / 1e6)
                    r["later"].append((t3 - t2) / 1e6)
                    if hwm:
                        r["kib"].append(hwm)
                    log(f"run {run + 1}: {name} {rtt} ms RTT: first {r['first'][-1]:.1f} ms, "
                        f"later {r['later'][-1]:.1f} ms")
    finally:
        relay.terminate()
        relay.wait()
        shutil.rmtree(work, ignore_errors=True)

    med = lambda xs: statistics.median(xs) if xs else float("nan")
    print(f"First byte through a latency shim, median of {args.runs} runs "
          f"(round trips: median minus the median at 0 ms, over the RTT)\n")
    print("| program | RTT | first connection, from start | round trips | later connection, from its connect "
          "| round trips | peak RSS |")
    print("|---|---|---|---|---|---|---|")
    for name, _ in programs:
        base = results.get((name, rtts[0]))
        for rtt in rtts:
            r = results.get((name, rtt))
            if not r:
                continue
            first, later = med(r["first"]), med(r["later"])
            trips = lambda value, key: (f"{(value - med(base[key])) / rtt:.2f}" if rtt and base else "")
            kib = f"{med(r['kib']) / 1024:.1f} MiB" if r["kib"] else ""
            print(f"| {name} | {rtt} ms | {first:.0f} ms | {trips(first, 'first')} | {later:.1f} ms "
                  f"| {trips(later, 'later')} | {kib} |")


if __name__ == "__main__":
    main()
