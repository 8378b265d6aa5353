#!/usr/bin/env python3
"""An RFC 3161 time-stamping authority on loopback for the signing test: answers each POSTed
time-stamp query with `openssl ts -reply`, signed by the TSA certificate it is given.
  tsa.py --config ts.cnf --port-file PATH   (listens on 127.0.0.1, a free port, written to PATH)"""
import argparse
import http.server
import os
import subprocess
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with tempfile.TemporaryDirectory() as work:
                query_file = os.path.join(work, "query.tsq")
                reply_file = os.path.join(work, "reply.tsr")
                with open(query_file, "wb") as f:
                    f.write(query)
                result = subprocess.run(["openssl", "ts", "-reply", "-config", args.config,
                                         "-queryfile", query_file, "-out", reply_file],
                                        capture_output=True)
                if result.returncode != 0:
                    self.send_error(500, result.stderr.decode(errors="replace")[:200])
                    return
                with open(reply_file, "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *_):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
