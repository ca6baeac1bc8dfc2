"""End-to-end tests of how the service ends: a stop during a cloud outage, signals that are not a
stop, and the exit while threads still raise statuses. The real ox70svc binary runs against the
fake cloud service in a throw-away installation (sandbox.py)."""

import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import sandbox
from sandbox import wait_until

BINARY = os.environ.get("OX70SVC_BINARY", "")

# The test seam that shortens one request attempt's time-out (the installed default is 150 s).
ATTEMPT_TIMEOUT_S = 3
TIMEOUT_ENV = {"OX70SVC_TEST_REQUEST_TIMEOUT_MS": str(ATTEMPT_TIMEOUT_S * 1000)}


class StopTest(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("OX70SVC_BINARY not built")
        self.tmp = tempfile.TemporaryDirectory(prefix="ox70svc-stop-")
        self.addCleanup(self.tmp.cleanup)
        self.cloud = sandbox.FakeCloud(os.path.join(self.tmp.name, "cloud"))
        self.addCleanup(self.cloud.close)
        self.runs = 0

    def make(self, registry=None):
        self.runs += 1
        sb = sandbox.Sandbox(os.path.join(self.tmp.name, "root%d" % self.runs), self.cloud,
                             registry)
        self.addCleanup(self.kill, sb)
        return sb

    @staticmethod
    def kill(sb):
        sb.close()

    def start(self, sb, extra_env=None):
        return sb.start(BINARY, dict(TIMEOUT_ENV, **(extra_env or {})),
                        stderr=subprocess.PIPE, text=True)

    def finish(self, sb, sig=signal.SIGTERM, timeout=60):
        """Sends `sig`, waits for the exit; returns (status, seconds taken, standard error)."""
        started = time.time()
        sb.proc.send_signal(sig)
        _, err = sb.proc.communicate(timeout=timeout)
        return sb.proc.returncode, time.time() - started, err

    def test_a_stop_while_the_cloud_never_answers_ends_within_one_attempt(self):
        sb = self.make({"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
        # Two datasets: a cycle that went on after the stop would also begin the second one.
        for n in (1, 2):
            sb.add_dataset("Outage%d" % n, "0a7a9e00-0000-4000-8000-00000000000%d" % n)
        # The server takes every request and never answers.
        self.cloud.script(path="", delay_ms=600000, count=-1)
        self.start(sb)
        self.assertTrue(wait_until(lambda: self.cloud.requests(), timeout=30))
        status, took, err = self.finish(sb)
        self.assertEqual(0, status, err)
        # The attempt in flight ends by its time-out; nothing new starts after the stop.
        self.assertLess(took, ATTEMPT_TIMEOUT_S + 4, err)
        self.assertEqual(1, len(self.cloud.requests()))
        self.assertTrue(sb.log().endswith("Verb service stopping\r\n"), sb.log()[-300:])

    def test_a_stop_during_a_payload_request_stores_reports_and_releases(self):
        sb = self.make({"ox70svc_logging": 1})
        guid = "5a7e0000-0000-4000-8000-000000000001"
        path = sb.add_dataset("Healthy", guid)
        # Two pages: the stop must leave the second for the next start.
        sb.add_verbs(guid, [{"id": "s-%d" % n, "text": json.dumps({"Table": "Invoice", "Number": n})}
                            for n in (1, 2, 3)])
        answer_s = 2.0
        self.cloud.script(method="POST", path="/verbs/\\$service/get", delay_ms=int(answer_s * 1000),
                          count=1, passthrough=True)
        self.start(sb)
        self.assertTrue(wait_until(lambda: any(r["path"].endswith("/verbs/$service/get")
                                               for r in self.cloud.requests()), timeout=30))
        status, took, err = self.finish(sb)
        self.assertEqual(0, status, err)
        # The answer comes after answer_s; the report and the release follow at once.
        self.assertLess(took, answer_s + 2, err)
        paths = [(r["method"], r["path"]) for r in self.cloud.requests()]
        gets = [p for m, p in paths if p.endswith("/verbs/$service/get")]
        self.assertEqual(1, len(gets), "no further page after the stop: %s" % paths)
        state = self.cloud.state()
        reports = state["processed"].get(guid, [])
        self.assertEqual(["2"], [r["syncState"] for r in reports], paths)
        self.assertEqual({}, state["locks"], "the lock was given back: %s" % paths)
        self.assertEqual("DELETE", paths[-1][0], paths)
        # The page is stored with its sync state; the next start goes on from there.
        self.assertEqual([("2",)], sb.query(
            "SELECT CAST(VerbsSyncState AS TEXT) FROM Datasets WHERE Path = ?", (path,)))
        stored = sb.query("SELECT COUNT(*) FROM VerbsPending")[0][0] + len(sb.journal(path))
        self.assertEqual(2, stored)
        self.assertTrue(sb.log().endswith("Verb service stopping\r\n"), sb.log()[-300:])

    def test_a_lock_kept_after_a_failed_pass_is_released_at_the_stop(self):
        # A page request that fails with an answer keeps the lock for the next pass; a stop
        # between passes must give it back all the same.
        sb = self.make({"ox70svc_logging": 1, "ox70svc_verb_interval": 600000})
        sb.add_dataset("Kept", "4e970000-0000-4000-8000-000000000001")
        self.cloud.script(method="POST", path="/verbs/\\$service/get", status=500, count=-1)
        self.start(sb)
        # The stored verbs are also replayed before the first download: wait for the replay
        # that follows the failed page request.
        failed = "Exception when downloading verbs"
        self.assertTrue(wait_until(lambda: "ReplayVerbs() End" in sb.log().partition(failed)[2],
                                   timeout=30), sb.log()[-2000:])
        self.assertNotEqual({}, self.cloud.state()["locks"], "the failed pass kept its lock")
        status, took, err = self.finish(sb)
        self.assertEqual(0, status, err)
        self.assertLess(took, 5, err)
        paths = [(r["method"], r["path"]) for r in self.cloud.requests()]
        self.assertEqual({}, self.cloud.state()["locks"], "the lock was given back: %s" % paths)
        self.assertEqual("DELETE", paths[-1][0], paths)
        self.assertTrue(sb.log().endswith("Verb service stopping\r\n"), sb.log()[-300:])

    def test_a_stop_while_another_program_holds_the_store_at_the_start_ends_at_once(self):
        # The start opens the store and deletes the rows of dataset folders that are gone; another
        # program holding the store (its write lock, or its exclusive lock that holds reads too)
        # makes that wait up to five minutes a statement. A stop sent meanwhile must not wait it
        # out. The next start, with the store free, does what was left.
        cases = [("write lock", "BEGIN IMMEDIATE"), ("exclusive lock", "BEGIN EXCLUSIVE")]
        for n, (held, begin) in enumerate(cases):
            with self.subTest(held=held):
                sb = self.make({"ox70svc_logging": 1})
                path = sb.add_dataset("Gone%d" % n, "90e00000-0000-4000-8000-00000000000%d" % n)
                shutil.rmtree(path)
                holder = sqlite3.connect(sb.db_path, isolation_level=None)
                try:
                    holder.execute(begin)
                    self.start(sb)
                    time.sleep(1.5)  # into the start's wait for the lock
                    self.assertIsNone(sb.proc.poll())
                    self.assertNotIn("Verb service starting", sb.log())
                    try:
                        status, took, err = self.finish(sb, timeout=30)
                    except subprocess.TimeoutExpired:
                        self.fail("the stop waited for the other program's lock at the start")
                finally:
                    holder.close()
                self.assertEqual(0, status, err)
                self.assertLess(took, 15, err)
                self.assertTrue(sb.log().endswith("Verb service stopping\r\n"), sb.log()[-300:])
                self.assertEqual([(path,)], sb.query("SELECT Path FROM Datasets"))

                self.start(sb)
                self.assertTrue(wait_until(lambda: "its row was deleted" in sb.log(), timeout=30),
                                sb.log()[-2000:])
                self.assertEqual(0, sb.stop())
                self.assertEqual([], sb.query("SELECT Path FROM Datasets"))

    def test_signals_that_are_not_a_stop_are_ignored(self):
        sb = self.make({"ox70svc_logging": 1})
        self.start(sb)
        self.assertTrue(wait_until(lambda: "Verb service starting" in sb.log(), timeout=30))
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            sb.proc.send_signal(sig)
        time.sleep(1)
        self.assertIsNone(sb.proc.poll(), "the service ended on a signal that is not a stop")
        self.assertNotIn("Verb service stopping", sb.log())
        status, took, err = self.finish(sb)
        self.assertEqual(0, status, err)
        self.assertLess(took, 5)
        self.assertTrue(sb.log().endswith("Verb service stopping\r\n"), sb.log()[-300:])

    def test_exit_while_statuses_are_raised_never_crashes(self):
        # A payload feed that answers 503 leaves the dataset's lock held after each pass, so its
        # thread refreshes it every 50 ms (raising statuses and building request addresses)
        # while the process ends; no run may crash.
        runs = int(os.environ.get("OX70SVC_STOP_RUNS", "60"))
        deadline = time.time() + 40
        rng = random.Random(13)
        for run in range(runs):
            if time.time() > deadline:
                break
            with self.subTest(run=run):
                self.cloud._control("POST", "/reset")
                self.cloud.set_state({"lock_heartbeat_ms": 50})
                sb = self.make({"ox70svc_verb_interval": 100})
                sb.add_dataset("Busy", "b05e0000-0000-4000-8000-%012d" % run)
                self.cloud.script(path="/verbs/", status=503, count=-1)
                self.start(sb)
                self.assertTrue(wait_until(lambda: len(self.cloud.requests()) >= 3, timeout=30))
                time.sleep(rng.uniform(0.0, 0.4))
                status, _, err = self.finish(sb)
                self.assertEqual(0, status, err)
                self.assertNotIn("Sanitizer", err)
        self.assertGreaterEqual(run, 10, "too few runs in the time given")


if __name__ == "__main__":
    unittest.main()
