#!/usr/bin/env python3
"""Runs every end-to-end benchmark on loopback and prints one Markdown table of medians, each
figure beside its anchors measured in the same run.

    python3 bench/run.py --build build/bench [--win-exe build/bench-win/hv-handler.exe]
                         [--runs 5] [--mib 512] [--ws-mib 256]

Paths measured (each process started afresh for every run, its CPU time taken from wait4 when it
ends; the peak resident set of the middle process is sampled from /proc while it runs, because
wait4's figure carries the high-water mark of the Python process that forked it):
  tunnel, hv     client -> hv-handler -> TLS -> hv-relay-standin -> TCP sink
  tunnel, peer   client -> stunnel (client mode) -> TLS -> TLS sink
  tunnel, limit  TLS client -> TLS sink (one bare TLS stream)
  bridge, hv     WebSocket client -> hv-handler -> TLS -> hv-relay-standin -> TCP sink
  bridge, peer   WebSocket client -> websockify -> TCP sink
"""

import argparse
import datetime
import json
import os
import platform
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
# The bench build's relay endpoints: localhost:PRIMARY_PORT and 127.0.0.1:FALLBACK_PORT.
PRIMARY_PORT, FALLBACK_PORT = (int(p) for p in os.environ.get("HV_BENCH_PORTS", "48003,48443").split(","))


def log(*items):
    print(*items, file=sys.stderr, flush=True)


class Child:
    """A started process whose end is collected with wait4, for its CPU time and peak RSS."""

    def __init__(self, argv, env=None, stdout=True, name=None, errfile=None, sample_memory=False):
        self.name = name or os.path.basename(argv[0])
        self.errfile = errfile
        err = open(errfile, "ab") if errfile else subprocess.DEVNULL
        self.popen = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE if stdout else subprocess.DEVNULL,
                                      stderr=err, bufsize=0)
        if errfile:
            err.close()
        self.pid = self.popen.pid
        self.pending = b""
        self.status = None
        self.rusage = None
        # wait4's ru_maxrss carries the high-water mark of the forking parent across exec, so the
        # peak resident set is read from /proc while the process lives (VmHWM, this image's own).
        self.hwm_kib = None
        self.anon_kib = None  # the largest anonymous resident set seen: the process's own memory
        self.peak_smaps = {}  # resident KiB by mapping, taken when the resident set was largest
        if sample_memory:
            threading.Thread(target=self._sample_memory, daemon=True).start()

    def _sample_memory(self):
        path = f"/proc/{self.pid}/status"
        largest = 0
        while self.status is None:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.hwm_kib = int(line.split()[1])
                        elif line.startswith("VmRSS:"):
                            rss = int(line.split()[1])
                        elif line.startswith("RssAnon:"):
                            self.anon_kib = max(self.anon_kib or 0, int(line.split()[1]))
                if rss > largest:
                    largest = rss
                    self.peak_smaps = smaps_by_mapping(self.pid)
            except (OSError, UnboundLocalError):
                return
            time.sleep(0.02)

    def readline(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no line within {timeout} s")
            ready, _, _ = select.select([self.popen.stdout], [], [], left)
            if ready:
                chunk = os.read(self.popen.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError(f"{self.name} ended its output")
                self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def wait_line(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self.readline(max(0.01, deadline - time.monotonic()))
            if predicate(line):
                return line

    def rest_of_output(self):
        data = self.pending
        if self.popen.stdout:
            try:
                data += self.popen.stdout.read() or b""
            except (OSError, ValueError):
                pass
        self.pending = b""
        return data.decode(errors="replace")

    def poll(self):
        """Whether the process has ended, without waiting."""
        if self.status is None:
            pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
            if pid:
                self._ended(status, rusage)
        return self.status is not None

    def wait(self, timeout):
        """Waits for the process to end by itself; kills it past `timeout`. True if it ended."""
        if self.status is not None:
            return True
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
            if pid:
                self._ended(status, rusage)
                return True
            time.sleep(0.002)
        self.stop(signal.SIGKILL)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.status is not None:
            return
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass
        _, status, rusage = os.wait4(self.pid, 0)
        self._ended(status, rusage)

    def _ended(self, status, rusage):
        self.status = status
        self.rusage = rusage
        self.popen.returncode = os.waitstatus_to_exitcode(status)

    @property
    def cpu(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    @property
    def peak_kib(self):
        return self.hwm_kib


def smaps_by_mapping(pid):
    """Resident KiB of each mapped file (by base name) and of anonymous memory, from /proc/PID/smaps."""
    out = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if fields and "-" in fields[0] and not fields[0].endswith(":"):
                path = fields[5] if len(fields) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else "anonymous (heap, stacks, buffers)"
            elif fields and fields[0] == "Rss:" and name:
                out[name] = out.get(name, 0) + int(fields[1])
    return out


def listening(port):
    """Whether something listens on 127.0.0.1:port, read from /proc so no connection is used up."""
    needle = f":{port:04X} "
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(needle.strip()) and fields[3] == "0A":
                    return True
    return False


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while not listening(port):
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing listens on port {port}")
        time.sleep(0.005)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bench:
    def __init__(self, args):
        self.args = args
        build = os.path.abspath(args.build)
        self.handler = os.path.join(build, "hv-handler")
        self.standin = os.path.join(build, "tools", "hv-relay-standin")
        self.peer = os.path.join(build, "bench", "hv-bench-peer")
        self.micro = os.path.join(build, "bench", "hv-bench-micro")
        self.dir = tempfile.mkdtemp(prefix="hv-bench-")
        self.certs = os.path.join(self.dir, "certs")
        self.errlog = os.path.join(self.dir, "stderr.log")
        subprocess.run([self.standin, "--make-certs", self.certs], check=True)
        desktop = os.path.join(self.dir, "desktop")
        os.makedirs(desktop)
        os.symlink(os.path.join(build, "bench", "hv-bench-opener"), os.path.join(desktop, "xdg-open"))
        self.opened = os.path.join(self.dir, "opened")
        # The program trusts the run's CA as a user's machine trusts its authorities: through a
        # hashed certificate directory, with the machine's own bundle file in its default place.
        trusted = os.path.join(self.dir, "trusted")
        os.makedirs(trusted)
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.ca], check=True,
                                      capture_output=True, text=True).stdout.strip()
        os.symlink(self.ca, os.path.join(trusted, subject_hash + ".0"))
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "SSL_CERT_FILE"):
            env.pop(name, None)
        env.update(PATH=desktop + ":" + env.get("PATH", "/usr/bin:/bin"), SSL_CERT_DIR=trusted,
                   HV_BENCH_OPENED=self.opened)
        self.env = env
        self.ciphers = set()
        self.failures = []

    @property
    def ca(self):
        return os.path.join(self.certs, "ca.pem")

    def child(self, argv, **kw):
        return Child(argv, errfile=self.errlog, **kw)

    # --- the ends -----------------------------------------------------------------------------

    def sink(self, tls):
        argv = [self.peer, "serve", "--transport", "tls" if tls else "tcp"]
        if tls:
            argv += ["--cert", os.path.join(self.certs, "server.pem"), "--key", os.path.join(self.certs, "server.key")]
        c = self.child(argv, name="sink")
        c.port = int(c.readline(10).split()[1])
        return c

    def relay(self, grant):
        argv = [self.standin, "--listen", f"primary=localhost:{PRIMARY_PORT}",
                "--listen", f"fallback=127.0.0.1:{FALLBACK_PORT}", "--certs", self.certs, "--token", grant]
        for attempt in range(100):
            c = self.child(argv, name="relay")
            try:
                c.wait_line(lambda line: line == "ready", 10)
                return c
            except EOFError:
                c.wait(5)  # status 3: a port still taken by the last run
                time.sleep(0.1)
        raise RuntimeError("the relay stand-in did not start")

    def program(self, token):
        if os.path.exists(self.opened):
            os.unlink(self.opened)
        c = self.child([self.handler, "hv://" + token], env=self.env, stdout=False, name="hv-handler",
                       sample_memory=True)
        deadline = time.monotonic() + 15
        while not os.path.exists(self.opened):
            if time.monotonic() > deadline or c.poll():
                raise RuntimeError("hv-handler did not open its client")
            time.sleep(0.002)
        with open(self.opened) as f:
            url = f.read().split()[1]
        c.port = int(url.rstrip("/").rsplit(":", 1)[1])
        return c

    def drive(self, transport, port, work, extra=()):
        argv = [self.peer, "drive", "--transport", transport, "--port", str(port)] + list(extra) + work
        return self.child(argv, name="client")

    def finish(self, client, others, timeout=300):
        """Waits for the client, then for the rest to end (or stops them); the client's JSON."""
        if not client.wait(timeout):
            raise RuntimeError("the client did not finish in time")
        out = client.rest_of_output()
        if client.popen.returncode != 0:
            raise RuntimeError(f"the client failed: {out.strip()}")
        for other, how in others:
            if how == "ends":
                other.wait(15)
            else:
                other.stop()
            if other.name == "sink":
                for line in other.rest_of_output().splitlines():
                    if line.startswith("tls ") and line != "tls plain":
                        self.ciphers.add(line[4:])
        return json.loads(out.strip().splitlines()[-1])

    # --- one run of each path -----------------------------------------------------------------

    def tunnel_hv(self, work):
        sink = self.sink(tls=False)
        relay = self.relay(f"bench=telnet,target=127.0.0.1:{sink.port}")
        try:
            hv = self.program("bench")
            client = self.drive("tcp", hv.port, work)
            result = self.finish(client, [(hv, "ends"), (sink, "ends"), (relay, "stop")])
        finally:
            for c in (sink, relay):
                c.stop(signal.SIGKILL)
        return result, {"client": client, "hv-handler": hv, "relay": relay, "sink": sink}

    def stunnel_client(self, target_port):
        port = free_port()
        conf = os.path.join(self.dir, "stunnel.conf")
        with open(conf, "w") as f:
            f.write(f"""foreground = yes
pid =
debug = 3
[bench]
client = yes
accept = 127.0.0.1:{port}
connect = 127.0.0.1:{target_port}
CAfile = {self.ca}
verifyChain = yes
checkHost = localhost
sni = localhost
sslVersionMin = TLSv1.2
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
""")
        stunnel = self.child(["stunnel", conf], stdout=False, name="stunnel", sample_memory=True)
        stunnel.port = port
        wait_listening(port)
        return stunnel

    def tunnel_stunnel(self, work):
        sink = self.sink(tls=True)
        stunnel = None
        try:
            stunnel = self.stunnel_client(sink.port)
            client = self.drive("tcp", stunnel.port, work)
            result = self.finish(client, [(sink, "ends"), (stunnel, "stop")])
        finally:
            for c in (sink, stunnel):
                if c:
                    c.stop(signal.SIGKILL)
        return result, {"client": client, "stunnel": stunnel, "sink": sink}

    def tunnel_stunnel_pair(self, work):
        """The same hops as the program's path: a second stunnel in server mode plays the relay."""
        sink = self.sink(tls=False)
        port = free_port()
        conf = os.path.join(self.dir, "stunnel-relay.conf")
        with open(conf, "w") as f:
            f.write(f"""foreground = yes
pid =
debug = 3
[relay]
accept = 127.0.0.1:{port}
connect = 127.0.0.1:{sink.port}
cert = {os.path.join(self.certs, "server.pem")}
key = {os.path.join(self.certs, "server.key")}
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
""")
        relay = self.child(["stunnel", conf], stdout=False, name="relay")
        stunnel = None
        try:
            wait_listening(port)
            stunnel = self.stunnel_client(port)
            client = self.drive("tcp", stunnel.port, work)
            result = self.finish(client, [(sink, "ends"), (stunnel, "stop"), (relay, "stop")])
        finally:
            for c in (sink, stunnel, relay):
                if c:
                    c.stop(signal.SIGKILL)
        return result, {"client": client, "stunnel": stunnel, "relay": relay, "sink": sink}

    def tunnel_bare(self, work):
        sink = self.sink(tls=True)
        try:
            client = self.drive("tls", sink.port, work, ["--ca", self.ca, "--name", "localhost"])
            result = self.finish(client, [(sink, "ends")])
        finally:
            sink.stop(signal.SIGKILL)
        return result, {"client": client, "sink": sink}

    def bridge_hv(self, work):
        sink = self.sink(tls=False)
        relay = self.relay(f"bench=vnc,target=127.0.0.1:{sink.port}")
        try:
            hv = self.program("bench")
            client = self.drive("ws", hv.port, work, ["--path", "/websockify", "--message", "10240"])
            result = self.finish(client, [(hv, "ends"), (sink, "ends"), (relay, "stop")])
        finally:
            for c in (sink, relay):
                c.stop(signal.SIGKILL)
        return result, {"client": client, "hv-handler": hv, "relay": relay, "sink": sink}

    def bridge_websockify(self, work):
        sink = self.sink(tls=False)
        port = free_port()
        ws = self.child(["websockify", "--run-once", f"127.0.0.1:{port}", f"127.0.0.1:{sink.port}"],
                        stdout=False, name="websockify", sample_memory=True)
        try:
            wait_listening(port)
            client = self.drive("ws", port, work, ["--path", "/", "--message", "10240"])
            result = self.finish(client, [(sink, "ends"), (ws, "ends")])
        finally:
            for c in (sink, ws):
                c.stop(signal.SIGKILL)
        return result, {"client": client, "websockify": ws, "sink": sink}


# --- figures ------------------------------------------------------------------------------------

def throughput(result, mode):
    """MiB/s from the ends' first and last byte times (one monotonic clock for all processes)."""
    spans = []
    total = 0
    for side in ("up", "down"):
        if mode in (side, "both"):
            spans.append((result[f"{side}_first_ns"], result[f"{side}_last_ns"]))
            total += result[f"{side}_bytes"]
    seconds = (max(s[1] for s in spans) - min(s[0] for s in spans)) / 1e9
    return total / MiB / seconds, total


def work_for(mode, nbytes):
    up = nbytes if mode in ("up", "both") else 0
    down = nbytes if mode in ("down", "both") else 0
    return ["--up", str(up), "--down", str(down)]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=0):
    if value is None:
        return "–"
    if digits == 0 and abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.{max(digits, 1) if abs(value) < 100 else 0}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--win-exe", default="build/bench-win/hv-handler.exe")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=512, help="bytes per direction of a tunnel run")
    parser.add_argument("--ws-mib", type=int, default=256, help="bytes per direction of a bridge run")
    parser.add_argument("--memory-mib", type=int, default=1024)
    parser.add_argument("--pings", type=int, default=2000)
    parser.add_argument("--startups", type=int, default=20)
    parser.add_argument("--only", default="", help="comma-separated: tunnel,latency,bridge,startup,memory,size,micro,firstbyte")
    parser.add_argument("--json", default="", help="also write every raw figure here")
    args = parser.parse_args()
    only = set(filter(None, args.only.split(",")))
    wanted = lambda part: not only or part in only

    bench = Bench(args)
    load_before = os.getloadavg()
    started = time.monotonic()
    raw = {}
    rows = []       # (scenario, hv, peer, limit, unit, target text, met)
    cpu_rows = []   # (scenario, path, {process: ns per byte})
    pair_rows = []  # (scenario, hv, stunnel pair)

    def repeat(label, variants, runs):
        """Runs each variant `runs` times, in turns, so that all of them share the load's drift."""
        out = {name: [] for name, _ in variants}
        for r in range(runs):
            for name, fn in variants:
                try:
                    out[name].append(fn())
                except Exception as e:  # a failed run is reported and left out of the medians
                    bench.failures.append(f"{label} / {name} run {r + 1}: {e}")
                    log(f"FAILED {label} / {name} run {r + 1}: {e}")
        return out

    def cpu_per_byte(runs):
        """Median CPU ns per payload byte of each process over a variant's runs."""
        per = {}
        for (_, total), procs in runs:
            for name, c in procs.items():
                if c.rusage is not None:
                    per.setdefault(name, []).append(c.cpu * 1e9 / total)
        return {name: median(v) for name, v in per.items()}

    peaks = {}

    anon = {}

    def note_peaks(label, runs):
        for _, procs in runs:
            for name, c in procs.items():
                if c.peak_kib is not None and name in ("hv-handler", "stunnel", "websockify"):
                    peaks.setdefault((label, name), []).append(c.peak_kib)
                    anon.setdefault((label, name), []).append(c.anon_kib or 0)

    # Tunnel throughput --------------------------------------------------------------------------
    if wanted("tunnel"):
        nbytes = args.mib * MiB
        for mode, text in (("up", "client → relay"), ("down", "relay → client"), ("both", "both at once")):
            log(f"tunnel throughput {mode} ({args.mib} MiB per direction) ...")

            def run(fn, mode=mode):
                result, procs = fn(work_for(mode, nbytes))
                return throughput(result, mode), procs

            out = repeat(f"tunnel {mode}", [("hv", lambda: run(bench.tunnel_hv)),
                                           ("stunnel", lambda: run(bench.tunnel_stunnel)),
                                           ("pair", lambda: run(bench.tunnel_stunnel_pair)),
                                           ("bare", lambda: run(bench.tunnel_bare))], args.runs)
            m = {k: median([r[0][0] for r in v]) for k, v in out.items()}
            raw[f"tunnel_{mode}"] = {k: [r[0][0] for r in v] for k, v in out.items()}
            ok = None if m["hv"] is None or m["stunnel"] is None else m["hv"] >= 1.5 * m["stunnel"]
            rows.append((f"Tunnel throughput, {text} (MiB/s)", m["hv"], m["stunnel"], m["bare"], "≥ 1.5 × stunnel", ok))
            pair_rows.append((f"Tunnel throughput, {text} (MiB/s)", m["hv"], m["pair"]))
            for k, path in (("hv", "hv-handler"), ("stunnel", "stunnel"), ("pair", "stunnel pair"),
                            ("bare", "bare TLS")):
                cpu_rows.append((f"Tunnel, {text}", path, cpu_per_byte(out[k])))
            note_peaks("tunnel", out["hv"] + out["stunnel"])

    # Tunnel latency -----------------------------------------------------------------------------
    if wanted("latency"):
        log(f"tunnel round trips ({args.pings} × 64 bytes) ...")
        work = ["--ping", str(args.pings), "--size", "64"]
        out = repeat("latency", [("hv", lambda: bench.tunnel_hv(work)),
                                 ("stunnel", lambda: bench.tunnel_stunnel(work)),
                                 ("pair", lambda: bench.tunnel_stunnel_pair(work)),
                                 ("bare", lambda: bench.tunnel_bare(work))], args.runs)
        m = {k: median([r[0]["rtt_median_ns"] / 1000 for r in v]) for k, v in out.items()}
        p99 = {k: median([r[0]["rtt_p99_ns"] / 1000 for r in v]) for k, v in out.items()}
        raw["latency"] = {k: [r[0] for r in v] for k, v in out.items()}
        ok = None if m["hv"] is None or m["stunnel"] is None else m["hv"] <= 0.8 * m["stunnel"]
        rows.append(("Tunnel round trip, 64 B, median (µs)", m["hv"], m["stunnel"], m["bare"], "≤ 0.8 × stunnel", ok))
        rows.append(("Tunnel round trip, 64 B, 99th percentile (µs)", p99["hv"], p99["stunnel"], p99["bare"], "", None))
        pair_rows.append(("Tunnel round trip, 64 B, median (µs)", m["hv"], m["pair"]))

    # WebSocket bridge throughput ----------------------------------------------------------------
    if wanted("bridge"):
        nbytes = args.ws_mib * MiB
        for mode, text in (("up", "browser → relay"), ("down", "relay → browser"), ("both", "both at once")):
            log(f"bridge throughput {mode} ({args.ws_mib} MiB per direction, 10 KiB messages) ...")

            def run(fn, mode=mode):
                result, procs = fn(work_for(mode, nbytes))
                return throughput(result, mode), procs

            out = repeat(f"bridge {mode}", [("hv", lambda: run(bench.bridge_hv)),
                                           ("websockify", lambda: run(bench.bridge_websockify))], args.runs)
            m = {k: median([r[0][0] for r in v]) for k, v in out.items()}
            raw[f"bridge_{mode}"] = {k: [r[0][0] for r in v] for k, v in out.items()}
            ok = None if m["hv"] is None or m["websockify"] is None else m["hv"] >= 3 * m["websockify"]
            rows.append((f"Bridge throughput, {text} (MiB/s)", m["hv"], m["websockify"], None, "≥ 3 × websockify", ok))
            for k in ("hv", "websockify"):
                cpu_rows.append((f"Bridge, {text}", "hv-handler" if k == "hv" else k, cpu_per_byte(out[k])))
            note_peaks("bridge", out["hv"] + out["websockify"])

    # Start-up -----------------------------------------------------------------------------------
    if wanted("startup"):
        log(f"start-up ({args.startups} runs) ...")
        relay = bench.relay("start=telnet,target=127.0.0.1:9")
        try:
            c = Child([bench.peer, "startup", "--handler", bench.handler, "--link", "hv://start",
                       "--opened", bench.opened, "--runs", str(args.startups), "--host", "localhost",
                       "--port", str(PRIMARY_PORT), "--ca", bench.ca, "--token", "start"],
                      env=bench.env, errfile=bench.errlog, name="startup")
            c.wait(120)
            result = json.loads(c.rest_of_output().strip().splitlines()[-1])
            raw["startup"] = result
            ms = {k: statistics.median(v) / 1e6 for k, v in result.items()}
            ok = ms["program_ns"] <= 1.5 * ms["query_ns"]
            rows.append(("Start-up: link → launcher called (ms)", ms["program_ns"], None, ms["query_ns"],
                         "≤ 1.5 × one TLS connect, handshake, round trip", ok))
            rows.append(("Start-up anchor: fresh process doing one TLS query (ms)", None, None,
                         ms["query_process_ns"], "", None))
        except Exception as e:
            bench.failures.append(f"startup: {e}")
            log(f"FAILED startup: {e}")
        finally:
            relay.stop()

    # Memory -------------------------------------------------------------------------------------
    breakdown = {}
    if wanted("memory"):
        log(f"peak resident set: {args.memory_mib} MiB tunnel transfer, {args.ws_mib} MiB bridge transfer ...")
        try:
            _, procs = bench.tunnel_hv(work_for("both", args.memory_mib * MiB // 2))
            note_peaks("tunnel", [(None, procs)])
            breakdown = procs["hv-handler"].peak_smaps
            _, procs = bench.bridge_hv(work_for("both", args.ws_mib * MiB))
            note_peaks("bridge", [(None, procs)])
        except Exception as e:
            bench.failures.append(f"memory: {e}")
            log(f"FAILED memory: {e}")
        get = lambda key, table=peaks: max(table[key]) / 1024 if key in table else None
        hv_tunnel = get(("tunnel", "hv-handler"))
        hv_bridge = get(("bridge", "hv-handler"))
        rows.append(("Peak resident set, tunnel transfer (MiB)", hv_tunnel, get(("tunnel", "stunnel")), None,
                     "≤ 8 MiB", None if hv_tunnel is None else hv_tunnel <= 8))
        rows.append(("Peak resident set, bridge transfer (MiB)", hv_bridge, get(("bridge", "websockify")), None,
                     "≤ 8 MiB", None if hv_bridge is None else hv_bridge <= 8))
        rows.append(("… of which anonymous (heap, stacks, buffers) (MiB)", get(("tunnel", "hv-handler"), anon),
                     get(("tunnel", "stunnel"), anon), None, "", None))

    # Size ---------------------------------------------------------------------------------------
    if wanted("size"):
        stripped = os.path.join(bench.dir, "hv-handler.stripped")
        subprocess.run(["strip", "-o", stripped, bench.handler], check=True)
        rows.append(("Linux executable, stripped (MiB)", os.path.getsize(stripped) / MiB, None, None, "", None))
        if os.path.exists(args.win_exe):
            win = os.path.join(bench.dir, "hv-handler.exe")
            subprocess.run(["x86_64-w64-mingw32-strip", "-o", win, args.win_exe], check=True)
            size = os.path.getsize(win) / MiB
            rows.append(("Windows executable, stripped, noVNC inside (MiB)", size, None, None, "≤ 5 MiB", size <= 5))
        else:
            bench.failures.append(f"size: no Windows executable at {args.win_exe}")

    # Micro-benchmarks ---------------------------------------------------------------------------
    micro = []
    if wanted("micro"):
        log("micro-benchmarks ...")
        out = subprocess.run([bench.micro, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                             capture_output=True, text=True)
        if out.returncode == 0:
            for b in json.loads(out.stdout)["benchmarks"]:
                micro.append((b["name"], b.get("label", ""), b["cpu_time"], b["time_unit"],
                              b.get("bytes_per_second"), b.get("items_per_second")))
        else:
            bench.failures.append(f"micro: {out.stderr.strip()[-300:]}")

    # The table ----------------------------------------------------------------------------------
    load_after = os.getloadavg()
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"### Benchmarks, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC\n")
    print(f"Machine: {os.cpu_count()} CPUs, {model}, {platform.system()} {platform.release()}. "
          f"Load average (1 min) {load_before[0]:.1f} before, {load_after[0]:.1f} after; "
          f"{time.monotonic() - started:.0f} s in all. Medians of {args.runs} runs "
          f"(start-up: {args.startups}); tunnel runs {args.mib} MiB, bridge runs {args.ws_mib} MiB per direction.")
    if bench.ciphers:
        print(f"TLS as negotiated by the anchors' sink: {', '.join(sorted(bench.ciphers))} "
              "(hv-handler and the relay stand-in use the same OpenSSL defaults).")
    print()
    print("| Scenario | hv-handler | peer (stunnel / websockify) | limit (bare TLS) | hv ÷ peer | hv ÷ limit | target | met |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    for name, hv, peer, limit, target, ok in rows:
        print(f"| {name} | {fmt(hv, 1)} | {fmt(peer, 1)} | {fmt(limit, 1)} | {fmt(ratio(hv, peer), 2)} | "
              f"{fmt(ratio(hv, limit), 2)} | {target} | {'' if ok is None else ('yes' if ok else '**no**')} |")
    if pair_rows:
        print("\nThe same hops for both (client → TLS client → TLS → a relay in the middle → TCP sink), "
              "stunnel in server mode playing the relay:\n")
        print("| Scenario | hv-handler + relay stand-in | stunnel + stunnel | hv ÷ stunnel pair |")
        print("|---|---:|---:|---:|")
        for name, hv, pair in pair_rows:
            print(f"| {name} | {fmt(hv, 1)} | {fmt(pair, 1)} | {fmt(ratio(hv, pair), 2)} |")
    if cpu_rows:
        print("\nCPU time per payload byte (ns/B, user + system, median), by process:\n")
        print("| Scenario | path | client | middle | relay stand-in | sink | sum |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for name, path, per in cpu_rows:
            middle = per.get("hv-handler", per.get("stunnel", per.get("websockify")))
            parts = [per.get("client"), middle, per.get("relay"), per.get("sink")]
            total = sum(p for p in parts if p is not None)
            print(f"| {name} | {path} | " + " | ".join(fmt(p, 2) for p in parts) + f" | {fmt(total, 2)} |")
    if breakdown:
        print("\nhv-handler's resident set at its peak during the tunnel transfer, by mapping (KiB):\n")
        print("| mapping | resident |")
        print("|---|---:|")
        for name, kib in sorted(breakdown.items(), key=lambda kv: -kv[1]):
            if kib:
                print(f"| {name} | {kib:,} |")
        print(f"| total | {sum(breakdown.values()):,} |")
    if micro:
        print("\nMicro-benchmarks (CPU time per operation; throughput where it applies):\n")
        print("| benchmark | time | throughput |")
        print("|---|---:|---:|")
        for name, label, t, unit, bps, ips in micro:
            rate = f"{bps / MiB:,.0f} MiB/s" if bps else (f"{ips / 1e6:,.2f} M/s" if ips else "")
            print(f"| {name}{' (' + label + ')' if label else ''} | {t:,.1f} {unit} | {rate} |")
    if bench.failures:
        print("\nFailed runs (left out of the medians):\n")
        for f in bench.failures:
            print(f"- {f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1, default=str)
    shutil.rmtree(bench.dir, ignore_errors=True)
    # Click to first byte through a latency shim (bench/first_byte.py): its own table.
    if wanted("firstbyte"):
        print()
        sys.stdout.flush()
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_byte.py"),
                        "--build", args.build, "--runs", str(args.runs)], check=False)


if __name__ == "__main__":
    main()
