#!/usr/bin/env python3
"""Benchmark of the whole verb pipeline on the real program (not a test).

N verbs of a given size are queued on the fake cloud service and served in pages of 100; one
cycle of the real `ox70svc` brings them down (download, decrypt, check, inflate, store, replay
through the built-in journal queue parser). Reported:
  - pipeline: verbs per second from the first request the fake service receives to the moment
    the last verb is in VerbsProcessed, and the program's peak resident memory (VmHWM);
  - floor: the store's own inserts and moves for N verbs (ox70svc_store_floor) on a fresh store
    in the same folder, so the pipeline's cost over its floor is visible.

Usage: tools/bench/bench.py <build dir> [verbs=10000] [bytes per verb=2048]
"""

import json
import os
import random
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


def peak_rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    binary = os.path.join(build, "ox70svc")
    floor_tool = os.path.join(build, "tools", "ox70svc_store_floor")

    with tempfile.TemporaryDirectory(prefix="ox70svc-bench-") as root:
        cloud = sandbox.FakeCloud(os.path.join(root, "cloud"))
        try:
            sb = sandbox.Sandbox(os.path.join(root, "install"), cloud, {"ox70svc_verb_interval": 600000})
            guid = "bench000-0000-4000-8000-000000000001"
            path = sb.add_dataset("Bench", guid, password="bench-password")
            sb.add_verbs(guid, [{"id": "bench-%06d" % i, "text": verb_text(i, size)}
                                for i in range(count)])
            cloud.set_state({"verb_page_size": 100})
            proc = sb.start(binary)
            # The first request is seen by polling the fake service's record.
            sandbox.wait_until(lambda: cloud.requests() or proc.poll() is not None,
                               timeout=60, interval=0.01)
            first = time.time()
            done = sandbox.wait_until(
                lambda: sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0] >= count or
                proc.poll() is not None, timeout=3600, interval=0.05)
            end = time.time()
            peak = peak_rss_kb(proc.pid)
            requests = cloud.requests()
            sb.stop()
            processed = sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0]
            if not done or processed < count:
                sys.exit("pipeline did not finish: %d of %d verbs processed" % (processed, count))
            elapsed = end - first
            pipeline_rate = count / elapsed

            # The floor: the same store operations alone, on a fresh store with the same tables.
            floor_home = os.path.join(root, "floor")
            os.makedirs(floor_home)
            with sandbox.sqlite3.connect(os.path.join(floor_home, "Ox70Svc.sqlite3")) as db:
                db.executescript(sandbox.SCHEMA)
            env = dict(os.environ, OX70SVC_HOME=floor_home)
            out = subprocess.run([floor_tool, str(count), str(size)], env=env, check=True,
                                 capture_output=True, text=True).stdout.strip()
            fields = dict(kv.split("=") for kv in out.split()[1:])
            floor_rate = float(fields["verbs_per_second"])

            print("verbs=%d bytes_per_verb=%d pages_requested=%d" % (
                count, size, sum(1 for r in requests if "/verbs/$service/get" in r["path"])))
            print("pipeline: %.2f s, %.1f verbs/s, peak memory %.1f MB" % (
                elapsed, pipeline_rate, peak / 1024.0))
            print("floor:    %.2f s, %.1f verbs/s (store inserts and moves alone)" % (
                float(fields["seconds"]), floor_rate))
            print("pipeline / floor: %.0f%%" % (100.0 * pipeline_rate / floor_rate))
            print("applied journal lines: %d" % len(sb.journal(path)))
        finally:
            cloud.close()


if __name__ == "__main__":
    main()
