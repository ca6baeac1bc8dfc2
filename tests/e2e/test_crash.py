"""End-to-end crash test: the real ox70svc binary is killed with SIGKILL at random moments while it
downloads and replays a few hundred verbs over many pages, and restarted until every verb is done.

What must hold afterwards:
  - every verb is applied (a line of the dataset's applied journal) or, when it failed its check,
    recorded as failed; none is lost;
  - no journal line is torn (an append cut short by a kill is cut off and written again);
  - the store passes PRAGMA integrity_check;
  - no verb is applied twice: a kill between a verb's journal line being complete and its move to
    VerbsProcessed being committed offers the verb again after the restart, and the queue parser
    sees it is already the journal's last entry (the test counts such kills and prints the count);
  - a failure report is repeated only when a kill fell between its journal line and the count of
    its attempt (the test prints the count of repeats).

OX70SVC_CRASH_SEED repeats a run's kill moments (the seed is printed)."""

import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest
from collections import Counter

import sandbox
from sandbox import wait_until

TOTAL = 300                  # verbs on the feed
PAGE = 10                    # verbs per page
BIG_EVERY = 30               # every BIG_EVERY-th verb carries BIG_BYTES, so kills can tear an append
BIG_BYTES = 3 * 1024 * 1024
BAD = {7, 77, 177, 250}      # encrypted under another password: they fail their check
DOWNLOAD_KILLS = 10          # kills while pages remain to fetch, then
REPLAY_KILLS = 14            # kills once they are all stored (until every verb is done)


def verb_id(n):
    return "crash%04d" % n


def verb_text(n):
    body = {"Table": "Invoice", "Number": n, "Amount": "%d.00" % n}
    if n % BIG_EVERY == 0:
        body["Attachment"] = "x" * BIG_BYTES
    return json.dumps(body)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def applied_lines(data_path):
    """The applied journal's complete lines, and whether it ends in an unfinished one."""
    data = read_bytes(os.path.join(data_path, "applied-verbs.journal"))
    lines = data.split(b"\n")
    return lines[:-1], lines[-1] != b""


def applied_id(line):
    return json.loads(line)["$properties"]["SourceIdentifier"]


def failed_lines(data_path):
    data = read_bytes(os.path.join(data_path, "failed-verbs.journal"))
    lines = data.split(b"\n")
    return [l.decode() for l in lines[:-1]], lines[-1] != b""


class CrashTest(sandbox.SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.make_sandbox({"ox70svc_logging": 0, "ox70svc_verb_interval": 100})

    def scalar(self, sql, args=()):
        rows = self.sb.query(sql, args)
        return rows[0][0] if rows else None

    def synced(self):
        state = self.scalar("SELECT VerbsSyncState FROM Datasets WHERE Path = ?", (self.path,))
        if isinstance(state, bytes):
            state = state.decode()
        return int(state) if state else 0

    def done(self):
        applied, _ = applied_lines(self.path)
        failed, _ = failed_lines(self.path)
        return (self.synced() == TOTAL
                and self.scalar("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts = 0") == 0
                and {applied_id(l) for l in applied} >= self.good
                and {l.split("\t")[0] for l in failed} >= self.bad)

    def wait_for_unfinished_append(self, deadline):
        """Watches the applied journal until its last entry is seen without its line end (an
        append in progress), or until the deadline."""
        journal = os.path.join(self.path, "applied-verbs.journal")
        fd = None
        try:
            while time.time() < deadline and self.sb.proc.poll() is None:
                if fd is None:
                    try:
                        fd = os.open(journal, os.O_RDONLY)
                    except FileNotFoundError:
                        time.sleep(0.001)
                        continue
                size = os.fstat(fd).st_size
                if size and os.pread(fd, 1, size - 1) != b"\n":
                    break
        finally:
            if fd is not None:
                os.close(fd)

    def test_kills_during_download_and_replay_lose_nothing(self):
        seed = int(os.environ.get("OX70SVC_CRASH_SEED") or time.time_ns() % 1000000)
        rng = random.Random(seed)
        guid = "c7a5b000-0000-4000-8000-000000000001"
        self.path = self.sb.add_dataset("Crash", guid)
        self.good = {verb_id(n) for n in range(1, TOTAL + 1) if n not in BAD}
        self.bad = {verb_id(n) for n in BAD}
        self.cloud.set_state({"verb_page_size": PAGE})
        self.sb.add_verbs(guid, [dict({"id": verb_id(n), "text": verb_text(n)},
                                      **({"password": "someone-else"} if n in BAD else {}))
                                 for n in range(1, TOTAL + 1)])

        kills = Counter()          # phase of the run each kill fell in
        torn_seen = 0              # kills that left an append to the applied journal unfinished
        at_risk = 0                # kills after a verb's journal entry, before its move
        at_risk_failed = Counter()  # failure reports complete at a kill while their verb was not
                                    # yet recorded as done: the only ones allowed to repeat
        started = time.time()
        while kills["replay"] < REPLAY_KILLS and not self.done():
            self.sb.start(self.binary, stdout=subprocess.DEVNULL)
            # Read before the wait: a read of the store just before the kill would wait for a move
            # that holds the store's write lock while its verb is appended, and miss the append.
            downloading = self.synced() < TOTAL
            if downloading and kills["download"] < DOWNLOAD_KILLS:
                time.sleep(rng.uniform(0.1, 1.5))
            else:
                # Let the download end, then kill within the replay: every other time at a random
                # moment, else as soon as an append is seen unfinished.
                self.assertTrue(wait_until(lambda: self.synced() == TOTAL, timeout=60, interval=0.01))
                if kills["replay"] % 2:
                    time.sleep(rng.uniform(0.0, 0.8))
                else:
                    self.wait_for_unfinished_append(deadline=time.time() + 3)
            self.sb.proc.send_signal(signal.SIGKILL)
            self.sb.proc.wait()
            # A kill during the download is one that leaves pages to fetch.
            kills["download" if downloading and self.synced() < TOTAL else "replay"] += 1

            applied, torn = applied_lines(self.path)
            torn_seen += torn
            if applied:
                try:
                    last = applied_id(applied[-1])
                except ValueError:
                    self.fail("an append was glued onto a torn entry (seed %d)" % seed)
                if not self.sb.query("SELECT 1 FROM VerbsProcessed WHERE VerbId = ?", (last,)):
                    at_risk += 1
            failed, _ = failed_lines(self.path)
            if failed:
                last = failed[-1].split("\t")[0]
                if self.sb.query("SELECT 1 FROM VerbsPending WHERE VerbId = ? AND ReplayAttempts = 0",
                                 (last,)):
                    at_risk_failed[last] += 1

        # One last run without a kill finishes whatever is left.
        self.sb.start(self.binary, stdout=subprocess.DEVNULL)
        self.assertTrue(wait_until(self.done, timeout=120), "not done after the kills")
        self.assertEqual(0, self.sb.stop())

        applied, torn = applied_lines(self.path)
        failed, failed_torn = failed_lines(self.path)
        self.assertFalse(torn, "the applied journal ends in a torn entry")
        self.assertFalse(failed_torn, "the failed journal ends in a torn entry")
        applied_ids = []
        for line in applied:
            try:
                applied_ids.append(applied_id(line))
            except ValueError:
                self.fail("a torn line in the applied journal: %r..." % line[:80])
        applied_count = Counter(applied_ids)
        failed_count = Counter(l.split("\t")[0] for l in failed)

        # Nothing lost, nothing applied that should not be.
        self.assertEqual(self.good, set(applied_count))
        self.assertEqual(self.bad, set(failed_count))
        self.assertTrue(all(l.endswith("\t114") for l in failed), failed)
        processed = {r[0] for r in self.sb.query("SELECT VerbId FROM VerbsProcessed")}
        self.assertEqual(self.good, processed)
        self.assertEqual([], self.sb.query("SELECT VerbId FROM VerbsPending WHERE ReplayAttempts = 0"))
        self.assertEqual([("ok",)], self.sb.query("PRAGMA integrity_check"))
        # The big verbs came through whole.
        for line in applied:
            entry = json.loads(line)
            if entry["content"]["Number"] % BIG_EVERY == 0:
                self.assertEqual(BIG_BYTES, len(entry["content"]["Attachment"]))

        # Every verb applied once, also those whose entry a kill left complete before their move.
        twice = {vid: n for vid, n in applied_count.items() if n > 1}
        self.assertEqual({}, twice, "verbs applied more than once (seed %d)" % seed)
        # Failure reports repeat only where a kill left a complete one not yet counted.
        for vid, n in failed_count.items():
            self.assertLessEqual(n - 1, at_risk_failed[vid], "%s reported %d times" % (vid, n))
        failed_duplicates = sum(n - 1 for n in failed_count.values())

        print("\ncrash test: seed %d, %d kills (%d during the download, %d during the replay), "
              "%d left an append unfinished, %d fell after a journal entry before its move, "
              "%d failure reports repeated, %.1f s"
              % (seed, sum(kills.values()), kills["download"], kills["replay"], torn_seen,
                 at_risk, failed_duplicates, time.time() - started),
              file=sys.stderr)
        self.assertGreater(kills["download"], 0, "no kill fell in the download")
        self.assertGreater(kills["replay"], 0, "no kill fell in the replay")
        self.assertGreater(torn_seen, 0, "no kill cut an append short")


if __name__ == "__main__":
    unittest.main()
