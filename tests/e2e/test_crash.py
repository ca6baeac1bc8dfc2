"""End-to-end crash tests: the real ox70svc binary is killed with SIGKILL at random moments while it
downloads and replays verbs, and restarted until every verb is done.

The first test kills it over a few hundred verbs of one feed, many pages long; the second adds new
verbs to the feed before every start, with identifiers that sort anywhere among those still
waiting, and kills it most often just after a journal entry is complete, while the store is held
by another reader so that the entry's verb cannot be recorded as done before the kill.

What must hold afterwards:
  - every verb is applied (a line of the dataset's applied journal) or, when it failed its check,
    recorded as failed; none is lost;
  - no journal line is torn (an append cut short by a kill is cut off and written again);
  - the store passes PRAGMA integrity_check;
  - no verb is applied twice, and no failure reported twice: a kill between a journal line being
    complete and its verb's move (or count) being committed leaves the verb waiting, and the
    restarted service offers it first, before anything is downloaded, so that the queue parser
    sees it is already the journal's last entry (the tests count such kills and print the count).

OX70SVC_CRASH_SEED repeats a run's kill moments (the seed is printed)."""

import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
import unittest
import uuid
from collections import Counter

import sandbox
from sandbox import wait_until

TOTAL = 300                  # verbs on the feed
PAGE = 10                    # verbs per page
BIG_EVERY = 30               # every BIG_EVERY-th verb carries BIG_BYTES, so kills can tear an append
BIG_BYTES = 3 * 1024 * 1024
BAD = {7, 77, 177, 250}      # encrypted under another password: they fail their check
KILLS = 24                   # kills in all (fewer when every verb is done before)
ARRIVAL_KILLS = 24           # the second test: a start and a kill for each batch of
ARRIVAL_BATCH = 6            # new verbs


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

    def seed(self):
        seed = int(os.environ.get("OX70SVC_CRASH_SEED") or time.time_ns() % 1000000)
        return seed, random.Random(seed)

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
        seed, rng = self.seed()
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
        at_risk_failed = 0         # kills after a failure report, before its count
        started = time.time()
        while sum(kills.values()) < KILLS and not self.done():
            self.sb.start(self.binary, stdout=subprocess.DEVNULL)
            # Read before the wait: a read of the store just before the kill would wait for a move
            # that holds the store's write lock while its verb is appended, and miss the append.
            synced = self.synced()
            downloading = synced < TOTAL
            # A start replays the verbs already stored before it downloads: kills fall in a replay
            # in every phase. Every other kill comes at a random moment (while pages remain, soon
            # after the download has stored one), the others as soon as an append is seen
            # unfinished.
            if sum(kills.values()) % 2 == 0:
                if downloading:
                    wait_until(lambda: self.synced() != synced, timeout=10, interval=0.005)
                    time.sleep(rng.uniform(0.0, 0.2))
                else:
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
                    at_risk_failed += 1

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

        # Every verb applied once, and every failure reported once, also those whose entry a kill
        # left complete before their move or count.
        twice = {vid: n for vid, n in applied_count.items() if n > 1}
        self.assertEqual({}, twice, "verbs applied more than once (seed %d)" % seed)
        twice = {vid: n for vid, n in failed_count.items() if n > 1}
        self.assertEqual({}, twice, "failures reported more than once (seed %d)" % seed)

        print("\ncrash test: seed %d, %d kills (%d during the download, %d after it), "
              "%d left an append unfinished, %d fell after a journal entry before its move, "
              "%d after a failure report before its count, %.1f s"
              % (seed, sum(kills.values()), kills["download"], kills["replay"], torn_seen,
                 at_risk, at_risk_failed, time.time() - started),
              file=sys.stderr)
        self.assertGreater(kills["download"], 0, "no kill fell in the download")
        self.assertGreater(torn_seen, 0, "no kill cut an append short")

    def test_kills_with_verbs_arriving_between_restarts_apply_each_verb_once(self):
        """Before each start a few verbs join the feed, with random identifiers: they sort before
        or after the verbs still waiting, the one a kill left applied but not moved among them.
        Most kills come just after a journal entry is complete, with the store held by a reader
        of ours so that the entry's verb cannot be moved (or counted) before the kill."""
        seed, rng = self.seed()
        guid = "c7a5b000-0000-4000-8000-000000000002"
        self.path = self.sb.add_dataset("Arrivals", guid)
        self.cloud.set_state({"verb_page_size": 4})
        self.good, self.bad = set(), set()
        delivered = 0
        at_risk = at_risk_failed = 0
        started = time.time()
        for kill in range(ARRIVAL_KILLS):
            batch = []
            for _ in range(ARRIVAL_BATCH):
                vid = uuid.UUID(int=rng.getrandbits(128), version=4).hex
                bad = rng.random() < 0.2
                text = {"Table": "Invoice", "Number": delivered + len(batch)}
                if rng.random() < 0.1:
                    text["Attachment"] = "x" * (512 * 1024)
                batch.append(dict({"id": vid, "text": json.dumps(text)},
                                  **({"password": "someone-else"} if bad else {})))
                (self.bad if bad else self.good).add(vid)
            self.sb.add_verbs(guid, batch)
            delivered += len(batch)

            self.sb.start(self.binary, stdout=subprocess.DEVNULL)
            if kill % 3 == 2:
                time.sleep(rng.uniform(0.0, 1.0))
                self.sb.proc.send_signal(signal.SIGKILL)
                self.sb.proc.wait()
            else:
                self.kill_after_next_entry(deadline=time.time() + 5)
            applied, _ = applied_lines(self.path)
            if applied and not self.sb.query("SELECT 1 FROM VerbsProcessed WHERE VerbId = ?",
                                             (applied_id(applied[-1]),)):
                at_risk += 1
            failed, _ = failed_lines(self.path)
            if failed and self.sb.query(
                    "SELECT 1 FROM VerbsPending WHERE VerbId = ? AND ReplayAttempts = 0",
                    (failed[-1].split("\t")[0],)):
                at_risk_failed += 1

        total = delivered
        self.sb.start(self.binary, stdout=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: self.synced() == total and self.all_done(), timeout=120),
                        "not done after the kills (seed %d)" % seed)
        self.assertEqual(0, self.sb.stop())

        applied, torn = applied_lines(self.path)
        failed, failed_torn = failed_lines(self.path)
        self.assertFalse(torn or failed_torn, "a journal ends in a torn entry")
        applied_count = Counter(applied_id(l) for l in applied)
        failed_count = Counter(l.split("\t")[0] for l in failed)
        self.assertEqual(self.good, set(applied_count), "seed %d" % seed)
        self.assertEqual(self.bad, set(failed_count), "seed %d" % seed)
        self.assertEqual({}, {v: n for v, n in applied_count.items() if n > 1},
                         "verbs applied more than once (seed %d)" % seed)
        self.assertEqual({}, {v: n for v, n in failed_count.items() if n > 1},
                         "failures reported more than once (seed %d)" % seed)
        self.assertEqual(self.good, {r[0] for r in self.sb.query("SELECT VerbId FROM VerbsProcessed")})
        self.assertEqual([], self.sb.query("SELECT VerbId FROM VerbsPending WHERE ReplayAttempts = 0"))
        self.assertEqual([("ok",)], self.sb.query("PRAGMA integrity_check"))
        print("\ncrash test with arrivals: seed %d, %d kills, %d verbs, %d kills after a journal "
              "entry before its move, %d after a failure report before its count, %.1f s"
              % (seed, ARRIVAL_KILLS, total, at_risk, at_risk_failed, time.time() - started),
              file=sys.stderr)
        # The window the test is about was met: else it proves nothing.
        self.assertGreater(at_risk + at_risk_failed, 0, "no kill fell after an entry before its move")

    def all_done(self):
        applied, _ = applied_lines(self.path)
        failed, _ = failed_lines(self.path)
        return ({applied_id(l) for l in applied} >= self.good
                and {l.split("\t")[0] for l in failed} >= self.bad
                and self.scalar("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts = 0") == 0)

    def kill_after_next_entry(self, deadline):
        """Waits until either journal gains a complete entry, then holds the store with an open
        read so that no move or count can commit, lets the service go on for a moment (its next
        verb is written, and waits for the store), and kills it."""
        journals = [os.path.join(self.path, n) for n in ("applied-verbs.journal",
                                                          "failed-verbs.journal")]

        def complete(j):
            try:
                with open(j, "rb") as f:
                    f.seek(0, os.SEEK_END)
                    if f.tell() == 0:
                        return True
                    f.seek(-1, os.SEEK_END)
                    return f.read(1) == b"\n"
            except FileNotFoundError:
                return True

        before = [os.stat(j).st_size if os.path.exists(j) else 0 for j in journals]
        reader = None
        try:
            while time.time() < deadline and self.sb.proc.poll() is None:
                now = [os.stat(j).st_size if os.path.exists(j) else 0 for j in journals]
                if now != before and all(complete(j) for j in journals):
                    reader = sqlite3.connect(self.sb.db_path, timeout=30, isolation_level=None)
                    reader.execute("BEGIN")
                    reader.execute("SELECT COUNT(*) FROM VerbsPending").fetchall()
                    time.sleep(0.2)
                    break
                time.sleep(0.001)
            self.sb.proc.send_signal(signal.SIGKILL)
            self.sb.proc.wait()
        finally:
            if reader is not None:
                reader.execute("ROLLBACK")
                reader.close()


if __name__ == "__main__":
    unittest.main()
