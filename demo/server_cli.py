"""Demo command-line script of a Movra Server package.

movra-server hands over to this script with the package's own interpreter. The script shows
what it was handed and, with `serve`, runs a small health-check server on the loopback address,
so that a package can be tried end to end without the real server.

    server_cli.py [report] [ARG...]    print what the launcher handed on (the default)
    server_cli.py serve [--address A] [--port N] [--tls-cert FILE --tls-key FILE]
                                       answer GET /health on A:N (127.0.0.1 unless given) until
                                       SIGTERM or SIGINT, over TLS with that certificate when
                                       given one; in a container, 0.0.0.0 serves its network.
                                       A socket handed over by the service manager (LISTEN_FDS
                                       for this pid) takes the place of A:N, and the manager is
                                       told READY=1 once it listens and STOPPING=1 at the stop
                                       signal (on NOTIFY_SOCKET, when set)
    server_cli.py fetch URL            GET the URL with the default TLS context and say how it
                                       went, and what trust store a program started from here sees
    server_cli.py zones NAME...        each zone's offset from UTC on 2026-01-15, and the offset of
                                       the local time
    server_cli.py exit N               end at once with exit status N
    server_cli.py imports MODULE...    import each module, then print the file of every module
                                       loaded and every file mapped into the process
    server_cli.py runtime [USER]       how the runtime started and what it can start in turn: its
                                       executable, prefix and process name, an interpreter of
                                       sys.executable, multiprocessing's spawn and forkserver, two
                                       venvs (links and copies), and the account USER

Values are written as the bytes the process received, one "name: value" line each; a variable
that is not set is shown as "NAME (unset)".
"""

import argparse
import http.server
import importlib
import json
import os
import signal
import socket
import sys
import threading

# The variables the launcher reads, sets or removes.
SHOWN_VARIABLES = (
    "MOVRA_BUNDLE_ROOT",
    "MOVRA_HOME",
    "PYTHONDONTWRITEBYTECODE",
    "PYTHONNOUSERSITE",
    "PYTHONUTF8",
    "PYTHONHOME",
    "PYTHONPATH",
)


def write_line(name, value):
    # Paths and arguments are bytes that need not be text, so they go out exactly as received.
    out = sys.stdout.buffer
    out.write(name.encode("ascii") + b": ")
    out.write(value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape"))
    out.write(b"\n")


def report():
    out = sys.stdout.buffer
    out.write(b"Movra Server demo: what the launcher handed on\n")
    write_line("pid", os.getpid())
    write_line("implementation", f"{sys.implementation.name} {sys.version.split()[0]}")
    write_line("sys.executable", os.fsencode(sys.executable))
    write_line("sys.prefix", os.fsencode(sys.prefix))
    write_line("sys.base_prefix", os.fsencode(sys.base_prefix))
    write_line("cwd", os.getcwdb())
    write_line("argc", len(sys.argv))
    for index, argument in enumerate(sys.argv):
        write_line(f"argv[{index}]", os.fsencode(argument))
    for name in SHOWN_VARIABLES:
        value = os.environb.get(name.encode("ascii"))
        if value is None:
            out.write(name.encode("ascii") + b" (unset)\n")
        else:
            write_line(name, value)
    write_line("sys.flags.utf8_mode", sys.flags.utf8_mode)
    write_line("sys.flags.no_user_site", sys.flags.no_user_site)
    write_line("sys.dont_write_bytecode", sys.dont_write_bytecode)
    for index, entry in enumerate(sys.path):
        write_line(f"sys.path[{index}]", os.fsencode(entry))
    out.flush()
    return 0


class HealthHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/health":
            self.send_error(404)
            return
        body = json.dumps({"status": "ok", "pid": os.getpid()}).encode("ascii") + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # noqa: A002 - the base class names it so
        sys.stderr.write("request: " + (format % args) + "\n")


# The first descriptor that a service manager hands over (sd_listen_fds).
LISTEN_FDS_START = 3


def handed_socket():
    """The listening socket that the service manager passed to this process, or None.

    LISTEN_PID names the process the sockets are for: a child that inherited the variables but
    not the role must not take them. Both variables go, so that nothing started from here does."""
    pid = os.environ.pop("LISTEN_PID", None)
    count = os.environ.pop("LISTEN_FDS", None)
    os.environ.pop("LISTEN_FDNAMES", None)
    if pid != str(os.getpid()) or not count or int(count) < 1:
        return None
    os.set_inheritable(LISTEN_FDS_START, False)
    return socket.socket(fileno=LISTEN_FDS_START)


def notify(state):
    """Tells the service manager STATE (sd_notify) when it asked to be told; else nothing."""
    address = os.environ.get("NOTIFY_SOCKET")
    if not address:
        return
    # A leading @ names an abstract socket.
    target = "\0" + address[1:] if address.startswith("@") else address
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as channel:
        channel.sendto(state.encode("ascii"), target)


def serve(port, certificate=None, key=None, address="127.0.0.1"):
    # The stop signals are blocked before the server thread starts, so that thread inherits the
    # mask and the main thread alone takes them, synchronously, through sigwait.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    handed = handed_socket()
    if handed is None:
        server = http.server.HTTPServer((address, port), HealthHandler)
    else:
        server = http.server.HTTPServer(handed.getsockname()[:2], HealthHandler, bind_and_activate=False)
        server.socket.close()
        server.socket = handed
        server.server_address = handed.getsockname()
    if certificate:
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    worker = threading.Thread(target=server.serve_forever, name="http")
    worker.start()
    host, bound_port = server.server_address[:2]
    scheme = "https" if certificate else "http"
    print(f"listening on {scheme}://{host}:{bound_port}/health (pid {os.getpid()})", flush=True)
    notify("READY=1")
    received = signal.sigwait(stop_signals)
    notify("STOPPING=1")
    server.shutdown()
    worker.join()
    server.server_close()
    print(f"stopped by {signal.Signals(received).name}", flush=True)
    return 0


def imports(names):
    # Shows where a package's runtime takes its code from: its own files, or the machine's.
    for name in names:
        importlib.import_module(name)
    out = sys.stdout.buffer
    for name, module in sorted(sys.modules.items()):
        path = getattr(module, "__file__", None)
        write_line(f"module {name}", os.fsencode(path) if path else b"(built in)")
    with open("/proc/self/maps", "rb") as maps:
        mapped = {line.split(maxsplit=5)[5].rstrip(b"\n") for line in maps if len(line.split(maxsplit=5)) == 6}
    for path in sorted(p for p in mapped if p.startswith(b"/")):
        write_line("mapped", path)
    out.flush()
    return 0


def fetch(url):
    import subprocess
    import urllib.request

    try:
        with urllib.request.urlopen(url, timeout=20) as response:
            write_line("fetched", f"{response.status} {response.read().decode('utf-8', 'replace').strip()}")
    except Exception as error:  # noqa: BLE001 - the report names whatever went wrong
        write_line("fetch failed", f"{type(error).__name__}: {error}")
    # A program that the server starts, without the runtime's start-up hook (-S), inherits the trust.
    seen = subprocess.run(
        [sys.executable, "-S", "-c", "import os; print(os.environ.get('SSL_CERT_FILE'), os.environ.get('SSL_CERT_DIR'))"],
        capture_output=True, check=True,
    )
    write_line("child trust", seen.stdout.strip())
    sys.stdout.flush()
    return 0


def zones(names):
    import datetime
    import time
    import zoneinfo

    moment = datetime.datetime(2026, 1, 15, 12, tzinfo=datetime.timezone.utc)
    for name in names:
        try:
            offset = moment.astimezone(zoneinfo.ZoneInfo(name)).utcoffset()
            write_line(f"zone {name}", int(offset.total_seconds()))
        except zoneinfo.ZoneInfoNotFoundError:
            write_line(f"zone {name}", "not found")
    write_line("localtime", time.strftime("%z", time.localtime(moment.timestamp())))
    sys.stdout.flush()
    return 0


def child_pid():
    return os.getpid()


def runtime(user):
    # Each check prints its result, or the exception that stopped it, and goes on to the next.
    import multiprocessing
    import pwd
    import subprocess
    import tempfile

    def check(name, action):
        try:
            value = action()
        except Exception as error:  # noqa: BLE001 - the report names whatever went wrong
            value = f"failed: {type(error).__name__}: {error}"
        write_line(name, value if isinstance(value, bytes) else str(value))

    def run(*command, env=None):
        done = subprocess.run(command, capture_output=True, check=True, env=env)
        return done.stdout.strip()

    def pool(method):
        with multiprocessing.get_context(method).Pool(1) as workers:
            pid = workers.apply(child_pid)
        return "ok" if pid != os.getpid() else "ran in the parent"

    def venv(directory, *options):
        run(sys.executable, "-m", "venv", "--without-pip", *options, directory)
        python = os.path.join(directory, "bin", "python")
        return run(python, "-c", "import sys; print(sys.executable, sys.prefix, sys.base_prefix)")

    check("sys.executable", lambda: os.fsencode(sys.executable))
    check("sys.prefix", lambda: os.fsencode(sys.prefix))
    with open("/proc/self/comm", "rb") as comm:
        write_line("comm", comm.read().strip())
    write_line("exe", os.readlink(b"/proc/self/exe"))
    check("subprocess", lambda: run(sys.executable, "-c", "import sys; print(sys.executable)"))
    check("multiprocessing spawn", lambda: pool("spawn"))
    check("multiprocessing forkserver", lambda: pool("forkserver"))
    with tempfile.TemporaryDirectory() as scratch:
        check("venv links", lambda: venv(os.path.join(scratch, "links")))
        check("venv copies", lambda: venv(os.path.join(scratch, "copies"), "--copies"))
        # A venv's interpreter started afresh, without the trust this process set up.
        fresh = {name: value for name, value in os.environ.items() if not name.startswith("SSL_CERT_")}
        probe = (
            "import datetime, os, zoneinfo; "
            "paris = datetime.datetime(2026, 1, 15, 12, tzinfo=zoneinfo.ZoneInfo('Europe/Paris')); "
            "print(os.environ.get('SSL_CERT_FILE'), int(paris.utcoffset().total_seconds()))"
        )
        check("venv start-up", lambda: run(os.path.join(scratch, "links", "bin", "python"), "-c", probe, env=fresh))
    if user:
        check("account", lambda: pwd.getpwnam(user).pw_uid)
    sys.stdout.flush()
    return 0


def main(arguments):
    if arguments[:1] == ["serve"]:
        parser = argparse.ArgumentParser(prog="server_cli.py serve")
        parser.add_argument("--address", default="127.0.0.1", help="address to listen on")
        parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
        parser.add_argument("--tls-cert", help="serve over TLS with this certificate (PEM)")
        parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
        options = parser.parse_args(arguments[1:])
        return serve(options.port, options.tls_cert, options.tls_key, options.address)
    if arguments[:1] == ["fetch"] and len(arguments) == 2:
        return fetch(arguments[1])
    if arguments[:1] == ["zones"]:
        return zones(arguments[1:])
    if arguments[:1] == ["exit"]:
        parser = argparse.ArgumentParser(prog="server_cli.py exit")
        parser.add_argument("status", type=int, choices=range(256), metavar="STATUS")
        return parser.parse_args(arguments[1:]).status
    if arguments[:1] == ["imports"]:
        return imports(arguments[1:])
    if arguments[:1] == ["runtime"]:
        return runtime(arguments[1] if len(arguments) > 1 else None)
    return report()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
