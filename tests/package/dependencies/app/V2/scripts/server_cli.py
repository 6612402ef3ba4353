"""The application of the dependency tests: a server that answers with something of each of its
three dependencies, a pure wheel, a binary wheel whose extension links a library of its own, and
Debian's python3-yaml with its C extension, which links libyaml.

    server_cli.py serve    listens on 127.0.0.1 (a free port), announces it, answers GET /deps
                           and stops with status 0 on SIGTERM
"""

import http.server
import json
import os
import signal
import sys

import movra_binary
import movra_pure
import yaml


def answer():
    loaded = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[5].strip() if len(line.split(maxsplit=5)) == 6 else ""
            if ".so" in os.path.basename(path):
                loaded.add(path)
    return {
        "pure": movra_pure.greeting(),
        "binary": movra_binary.greet(),
        "yaml": yaml.dump({"from": "yaml"}, Dumper=yaml.CDumper).strip(),
        "yaml_c": yaml.__with_libyaml__,
        "exe": os.readlink("/proc/self/exe"),
        "shared_objects": sorted(loaded),
    }


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps(answer(), sort_keys=True).encode()
        self.send_response(200 if self.path == "/deps" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def stop(*_):
    print("stopped by SIGTERM", flush=True)
    os._exit(0)


def main(arguments):
    if arguments != ["serve"]:
        print("usage: server_cli.py serve", file=sys.stderr)
        return 2
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, stop)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}/deps (pid {os.getpid()})", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
