"""What the image's init adds to a start: each program started directly and under the init, by
posix_spawn and waitpid, in interleaved rounds so that machine drift cancels; the median of the
rounds' mean times.

    python3 bench/init_start.py PACKAGE_DIR NOOP [ROUNDS]

NOOP is a static program that exits at once (build/bench/bench/bench-noop). The programs: NOOP,
the package's interpreter running `pass`, and the launcher running the demo's `report`.
"""

import os
import statistics
import sys
import time


def mean_start(argv, runs):
    started = time.perf_counter_ns()
    for _ in range(runs):
        with open(os.devnull, "wb") as null:
            pid = os.posix_spawn(argv[0], argv, {"HOME": "/tmp"}, file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(argv)}: status {status}")
    return (time.perf_counter_ns() - started) / runs / 1e6


def main(package, noop, rounds=9):
    init = os.path.join(package, "movra-init")
    cases = [("static no-op", [noop], 200),
             ("runtime/bin/python3 -c pass", [os.path.join(package, "runtime/bin/python3"), "-c", "pass"], 20),
             ("movra-server report", [os.path.join(package, "movra-server"), "report"], 20)]
    for name, argv, runs in cases:
        alone, under = [], []
        for _ in range(int(rounds)):
            alone.append(mean_start(argv, runs))
            under.append(mean_start([init] + argv, runs))
        a, u = statistics.median(alone), statistics.median(under)
        print(f"{name}: {a:.3f} ms alone, {u:.3f} ms under the init, {u - a:+.3f} ms ({u / a:.3f} x)")


if __name__ == "__main__":
    main(*sys.argv[1:])
