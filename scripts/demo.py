#!/usr/bin/env python3
"""Runs the real service in the console against a local demonstration set-up made on the spot:
the fake cloud service (tests/fake_cloud) with a sample dataset holding a few verbs, a token file,
a registry file with logging on, a secrets file and an empty store. New verbs are queued on the
cloud every few seconds; the applied ones appear in the dataset's journal and are printed here.
Ctrl-C stops the service cleanly (it finishes its cycle, logs "Verb service stopping").

Usage: scripts/demo.py <path of ox70svc> [folder to keep the set-up in]
The folder given must not hold an earlier set-up ("install" and "cloud" in it): that is refused.
"""

import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import sandbox  # noqa: E402


def verb(n):
    return {"id": "demo-%04d" % n,
            "text": json.dumps({"Table": "Invoice", "Number": n, "Customer": "Demo Ltd",
                                "Amount": "%d.50" % (100 + n)})}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    root = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="ox70svc-demo-")
    # A set-up is made once: made again over a used one, its store would get a second row for the
    # same dataset folder, and the new fake cloud would not know the kept sync state.
    used = [os.path.join(root, name) for name in ("install", "cloud")
            if os.path.exists(os.path.join(root, name))]
    if used:
        sys.exit("%s already holds a demonstration set-up (%s); give a new or empty folder, "
                 "or remove those first" % (root, ", ".join(used)))
    os.makedirs(root, exist_ok=True)
    cloud = sandbox.FakeCloud(os.path.join(root, "cloud"))
    proc = None
    try:
        sb = sandbox.Sandbox(os.path.join(root, "install"), cloud,
                             {"ox70svc_logging": 1, "ox70svc_verb_interval": 3000})
        guid = "d3m0d3m0-0000-4000-8000-000000000001"
        path = sb.add_dataset("Demo Company", guid, password="demo-verb-password")
        sb.add_verbs(guid, [verb(n) for n in range(1, 4)])
        print("Demonstration set-up in %s" % root)
        print("  fake cloud service: %s" % cloud.base_url)
        print("  dataset folder:     %s" % path)
        print("  store:              %s" % sb.db_path)
        print("  log file:           %s" % sb.log_file)
        print("Starting %s (Ctrl-C stops it) ...\n" % binary)
        sys.stdout.flush()
        # The service gets its own process group so that Ctrl-C reaches it only through us.
        proc = sb.start(binary, preexec_fn=os.setpgrp)
        seen, next_verb, last_add = 0, 4, time.time()
        while proc.poll() is None:
            lines = sb.journal(path)
            for line in lines[seen:]:
                print("applied: %s" % line)
            seen = len(lines)
            if time.time() - last_add > 5:
                sb.add_verbs(guid, [verb(next_verb)])
                print("cloud:   queued verb demo-%04d" % next_verb)
                next_verb += 1
                last_add = time.time()
            sys.stdout.flush()
            time.sleep(0.5)
        print("The service ended by itself with status %d" % proc.returncode)
        return proc.returncode
    except KeyboardInterrupt:
        if proc is None or proc.poll() is not None:
            return 1
        print("\nStopping the service ...")
        proc.send_signal(signal.SIGINT)
        status = proc.wait()
        log = sb.log().splitlines()
        print("Service stopped with status %d; last log line: %s" % (status, log[-1] if log else ""))
        print("Applied verbs: %d (journal %s)" % (len(sb.journal(path)),
                                                   os.path.join(path, "applied-verbs.journal")))
        return status
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
        cloud.close()


if __name__ == "__main__":
    sys.exit(main())
