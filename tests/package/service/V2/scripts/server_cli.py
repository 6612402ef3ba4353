"""The application of the service tests: a notes service that answers its health path and lists
the files that it was shipped with, so that a package of it shows what went in.

    server_cli.py serve [--address A] [--port N] [--health-path P]    answer GET P until SIGTERM
    server_cli.py files                                                 print every file under app/
"""

import argparse
import http.server
import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

from notes import store  # noqa: E402


def serve(address, port, health_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            found = self.path == health_path
            body = json.dumps({"status": "ok", "notes": len(store.NOTES)} if found else {"status": "unknown"})
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(body.encode())

    server = http.server.HTTPServer((address, port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening on {server.server_address[0]}:{server.server_address[1]}", flush=True)
    server.serve_forever()


def files():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for directory, _, names in sorted(os.walk(top)):
        for name in sorted(names):
            print(os.path.relpath(os.path.join(directory, name), top))


def main():
    parser = argparse.ArgumentParser(prog="server_cli.py")
    commands = parser.add_subparsers(dest="command", required=True)
    serving = commands.add_parser("serve")
    serving.add_argument("--address", default="127.0.0.1")
    serving.add_argument("--port", type=int, default=0)
    serving.add_argument("--health-path", default="/health")
    commands.add_parser("files")
    options = parser.parse_args()
    if options.command == "serve":
        serve(options.address, options.port, options.health_path)
    else:
        files()


if __name__ == "__main__":
    main()
