#!/usr/bin/env python3
"""Loopback TLS peers for the Windows TLS tests, one port per behaviour.

Writes "name=port" lines to --ports-file once every port listens, then serves until killed.
  echo       trusted certificate; echoes; "bye\\n" is answered and followed by the closing alert,
             "drop\\n" by a bare TCP close
  untrusted  a certificate from a CA the client does not trust
  silent     trusted certificate; after the handshake reads and writes nothing
  rsa        trusted certificate, TLS 1.2 with RSA key exchange only
  mute       plain TCP that accepts and never speaks
  renegotiate  openssl s_server, TLS 1.2 with the trusted certificate: a client's line "renegotiate
             please" is answered by a request to renegotiate
  control    plain TCP: "reset\\n" forgets finished echo connections, "next\\n" answers with the next
             one as JSON (server name sent, TLS version, session resumed, how it ended), waiting
             up to 5 s
"""
import argparse
import json
import queue
import signal
import socket
import ssl
import subprocess
import sys
import threading

records = queue.Queue()
server_names = {}
names_lock = threading.Lock()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def remember_name(sslsock, name, context):
    with names_lock:
        server_names[id(sslsock)] = name


def tls_context(cert, key, tls12_rsa_only=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.sni_callback = remember_name
    if tls12_rsa_only:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256")
    return context


def echo(conn):
    record = {"end": "error"}
    try:
        record["version"] = conn.version()
        record["resumed"] = conn.session_reused
        with names_lock:
            record["sni"] = server_names.pop(id(conn), None)
        pending = b""
        while True:
            data = conn.recv(65536)
            if not data:
                record["end"] = "close_notify"
                break
            pending = (pending + data)[-8:]
            if pending.endswith(b"bye\n"):
                conn.sendall(b"bye\n")
                record["end"] = "server_closed"
                conn.unwrap()
                break
            if pending.endswith(b"drop\n"):
                record["end"] = "server_dropped"
                break
            conn.sendall(data)
    except ssl.SSLEOFError:
        record["end"] = "no_alert"
    except OSError as e:
        record["end"] = "error: %s" % e
    finally:
        conn.close()
        records.put(record)


def silent(conn):
    threading.Event().wait()


def serve_tls(sock, context, handler):
    def run():
        while True:
            raw, _ = sock.accept()
            def handshake(raw=raw):
                try:
                    conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
                except (ssl.SSLError, OSError):
                    raw.close()
                    return
                handler(conn)
            threading.Thread(target=handshake, daemon=True).start()
    threading.Thread(target=run, daemon=True).start()


def serve_mute(sock):
    held = []
    def run():
        while True:
            held.append(sock.accept()[0])
    threading.Thread(target=run, daemon=True).start()


def serve_control(sock):
    def client(conn):
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                if line.strip() == b"reset":
                    while not records.empty():
                        records.get_nowait()
                    stream.write(b"ok\n")
                elif line.strip() == b"next":
                    try:
                        record = records.get(timeout=5)
                    except queue.Empty:
                        record = {"end": "none"}
                    stream.write(json.dumps(record).encode() + b"\n")
                stream.flush()
    def run():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=client, args=(conn,), daemon=True).start()
    threading.Thread(target=run, daemon=True).start()


def serve_renegotiating(cert, key):
    """Starts openssl s_server on a free loopback port and returns the port once it listens."""
    probe = listen()
    port = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen(
        ["openssl", "s_server", "-tls1_2", "-no_ticket", "-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    listening = threading.Event()
    def watch():
        for line in server.stdout:
            if line.startswith(b"ACCEPT"):
                listening.set()
            elif line.strip() == b"renegotiate please":
                server.stdin.write(b"r\n")  # s_server's command: renegotiate this connection
                server.stdin.flush()
    threading.Thread(target=watch, daemon=True).start()
    if not listening.wait(10):
        raise SystemExit("openssl s_server did not start")
    return server, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--untrusted-cert", required=True)
    parser.add_argument("--untrusted-key", required=True)
    parser.add_argument("--ports-file", required=True)
    args = parser.parse_args()

    sockets = {name: listen() for name in ("echo", "untrusted", "silent", "rsa", "mute", "control")}
    trusted = tls_context(args.cert, args.key)
    serve_tls(sockets["echo"], trusted, echo)
    serve_tls(sockets["untrusted"], tls_context(args.untrusted_cert, args.untrusted_key), echo)
    serve_tls(sockets["silent"], trusted, silent)
    serve_tls(sockets["rsa"], tls_context(args.cert, args.key, tls12_rsa_only=True), echo)
    serve_mute(sockets["mute"])
    serve_control(sockets["control"])
    renegotiating, renegotiating_port = serve_renegotiating(args.cert, args.key)
    with open(args.ports_file + ".part", "w") as out:
        for name, sock in sockets.items():
            out.write("%s=%d\n" % (name, sock.getsockname()[1]))
        out.write("renegotiate=%d\n" % renegotiating_port)
    import os
    os.replace(args.ports_file + ".part", args.ports_file)
    # The test script ends this process with SIGTERM: s_server must end with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        threading.Event().wait()
    finally:
        renegotiating.kill()


if __name__ == "__main__":
    main()
