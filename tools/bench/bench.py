#!/usr/bin/env python3
"""Benchmark of the whole verb pipeline on the real program (not a test).

N verbs of a given size are queued on the fake cloud service and served in pages of 100; one
cycle of the real `ox70svc` brings them down (download, decrypt, check, inflate, store, replay
through the built-in journal queue parser). Reported:
  - pipeline: verbs per second from the first request the fake service receives to the moment
    the last verb is in VerbsProcessed, and the program's peak resident memory (VmHWM);
  - floor: the verb tables' own statements for N verbs, run by ox70svc_store_floor through plain
    SQLite calls (not the service's store code) on a fresh store with the same tables in the same
    folder: the inserts (one commit per page of 100), one read of the waiting verbs, and the moves
    (one transaction each, the delete by VerbId), so the pipeline's cost over SQLite's floor is
    visible.

  - the program's processor time per verb (user and system, from /proc; the whole run);
  - with --strace, instead of the time and memory: the program's synchronous writes (fsync,
    fdatasync) and file removals (unlink, unlinkat) per verb, counted by `strace -f -c`.

The verb tables are by default those of the test set-up (tests/support/store_schema.sql), without
keys or indexes. With --indexed they carry the keys such a product gives them
(tests/support/store_schema_indexed.sql): "id INTEGER PRIMARY KEY" and indexes on
VerbsPending(VerbId) and VerbsPending(DatasetId); without them every id allocation, delete and
selection scans the whole table.

Usage: tools/bench/bench.py [--indexed] [--strace] <build dir> [verbs=10000] [bytes per verb=2048]
"""

import json
import os
import random
import signal
import string
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import sandbox  # noqa: E402


def verb_text(n, size):
    rnd = random.Random(n)
    filler = "".join(rnd.choice(string.ascii_letters + string.digits + " ") for _ in range(size))
    text = json.dumps({"Table": "Invoice", "Number": n, "Memo": ""})
    return json.dumps({"Table": "Invoice", "Number": n, "Memo": filler[:max(0, size - len(text))]})


# The verb tables with keys and indexes, as the C++ tests make them too.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support",
                       "store_schema_indexed.sql")) as _indexed:
    INDEXED_VERB_TABLES = _indexed.read()


def make_tables(db_path, indexed):
    with sandbox.sqlite3.connect(db_path) as db:
        db.executescript(sandbox.SCHEMA)
        if indexed:
            db.executescript(INDEXED_VERB_TABLES)


def peak_rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# The calls --strace counts.
TRACED_CALLS = ("fsync", "fdatasync", "unlink", "unlinkat")


def cpu_seconds(pid):
    """(user, system) processor time of a running process, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = float(os.sysconf("SC_CLK_TCK"))
        return int(fields[11]) / tick, int(fields[12]) / tick
    except OSError:
        return 0.0, 0.0


def traced_counts(path):
    """{call: count} from the summary table that `strace -c -o path` wrote."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in TRACED_CALLS:
                counts[parts[-1]] = int(parts[3])
    return counts


def main():
    args = sys.argv[1:]
    indexed = "--indexed" in args
    traced = "--strace" in args
    args = [a for a in args if a not in ("--indexed", "--strace")]
    if not args:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    count = int(args[1]) if len(args) > 1 else 10000
    size = int(args[2]) if len(args) > 2 else 2048
    binary = os.path.join(build, "ox70svc")
    floor_tool = os.path.join(build, "tools", "ox70svc_store_floor")

    with tempfile.TemporaryDirectory(prefix="ox70svc-bench-") as root:
        cloud = sandbox.FakeCloud(os.path.join(root, "cloud"))
        sb = None
        try:
            sb = sandbox.Sandbox(os.path.join(root, "install"), cloud, {"ox70svc_verb_interval": 600000})
            make_tables(sb.db_path, indexed)
            guid = "bench000-0000-4000-8000-000000000001"
            path = sb.add_dataset("Bench", guid, password="bench-password")
            sb.add_verbs(guid, [{"id": "bench-%06d" % i, "text": verb_text(i, size)}
                                for i in range(count)])
            cloud.set_state({"verb_page_size": 100})
            trace_file = os.path.join(root, "strace.txt")
            prefix = ("strace", "-f", "-c", "-o", trace_file, "-e",
                      "trace=" + ",".join(TRACED_CALLS)) if traced else ()
            proc = sb.start(binary, prefix=prefix)
            # The first request is seen by polling the fake service's record.
            sandbox.wait_until(lambda: cloud.requests() or proc.poll() is not None,
                               timeout=60, interval=0.01)
            first = time.time()
            done = sandbox.wait_until(
                lambda: sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0] >= count or
                proc.poll() is not None, timeout=3600, interval=0.05)
            end = time.time()
            peak = peak_rss_kb(proc.pid)
            cpu = cpu_seconds(proc.pid)
            requests = cloud.requests()
            if traced:
                # strace ends when its program does; the stop goes to the program itself.
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    os.kill(int(f.read().split()[0]), signal.SIGTERM)
                proc.wait(timeout=60)
            else:
                sb.stop()
            processed = sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0]
            if not done or processed < count:
                sys.exit("pipeline did not finish: %d of %d verbs processed" % (processed, count))
            elapsed = end - first
            pipeline_rate = count / elapsed

            # The floor: the tables' statements alone, on a fresh store with the same tables.
            floor_db = os.path.join(root, "floor.sqlite3")
            make_tables(floor_db, indexed)
            out = subprocess.run([floor_tool, floor_db, str(count), str(size)], check=True,
                                 capture_output=True, text=True).stdout.strip()
            fields = dict(kv.split("=") for kv in out.split()[1:])
            floor_rate = float(fields["verbs_per_second"])

            print("verbs=%d bytes_per_verb=%d tables=%s pages_requested=%d" % (
                count, size, "indexed" if indexed else "plain",
                sum(1 for r in requests if "/verbs/$service/get" in r["path"])))
            if traced:
                counts = traced_counts(trace_file)
                print("pipeline under strace: %.2f s; per verb: %s" % (elapsed, ", ".join(
                    "%s %.2f" % (c, counts.get(c, 0) / count) for c in TRACED_CALLS)))
            else:
                print("pipeline: %.2f s, %.1f verbs/s, peak memory %.1f MB" % (
                    elapsed, pipeline_rate, peak / 1024.0))
                print("processor per verb: user %.3f ms, system %.3f ms" % (
                    1000.0 * cpu[0] / count, 1000.0 * cpu[1] / count))
            print("floor:    %.2f s, %.1f verbs/s (the tables' statements alone)" % (
                float(fields["seconds"]), floor_rate))
            print("pipeline / floor: %.0f%%" % (100.0 * pipeline_rate / floor_rate))
            print("applied journal lines: %d" % len(sb.journal(path)))
        finally:
            # Kills a service that still runs and removes the gate objects it leaves.
            if sb is not None:
                sb.close()
            cloud.close()


if __name__ == "__main__":
    main()
