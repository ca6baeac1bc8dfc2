"""End-to-end test of a stop that falls in a long replay: the real ox70svc binary replays a few
thousand verbs already stored for a dataset, gets SIGTERM once the replay is under way, and must
exit promptly with every verb either applied once and moved to VerbsProcessed, or still waiting
untouched; the next start applies the rest."""

import json
import os
import signal
import sqlite3
import subprocess
import time
import unittest
from collections import Counter

import sandbox
from sandbox import wait_until

VERBS = 3000
GUID = "5709e000-0000-4000-8000-000000000001"


def verb_id(n):
    return "stop%05d" % n


def stored_text(n):
    """A verb as the service stores it: the JSON form of its instruction."""
    return json.dumps({"verb": "Update", "mimeType": "application/json",
                       "content": {"Table": "Invoice", "Number": n},
                       "$properties": {"SourceIdentifier": verb_id(n)}}, separators=(",", ":"))


class StopDuringReplayTest(sandbox.SandboxTestCase):
    def applied(self):
        return [json.loads(line)["$properties"]["SourceIdentifier"]
                for line in self.sb.journal(self.path)]

    def finish_in_the_next_run(self, journal_lines=0):
        """Runs the service until no verb waits and the journal holds `journal_lines` lines."""
        self.sb.start(self.binary, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: len(self.sb.journal(self.path)) >= journal_lines
                                   and not self.sb.query("SELECT 1 FROM VerbsPending LIMIT 1"),
                                   timeout=120), "the rest was not replayed")
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=60)
        self.assertEqual(0, self.sb.proc.returncode, err)

    def test_a_stop_during_a_long_replay_leaves_each_verb_applied_once_or_waiting(self):
        self.make_sandbox({"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
        self.path = self.sb.add_dataset("Backlog", GUID)
        everything = [verb_id(n) for n in range(1, VERBS + 1)]
        with sqlite3.connect(self.sb.db_path) as db:
            db.executemany("INSERT INTO VerbsPending(id, Verb, VerbId, DatasetId, ReplayAttempts,"
                           " VerbError) VALUES(?,?,?,?,0,0)",
                           [(n, stored_text(n).encode(), verb_id(n), GUID)
                            for n in range(1, VERBS + 1)])

        self.sb.start(self.binary, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: len(self.sb.journal(self.path)) >= 20, timeout=60,
                                   interval=0.02), "the replay did not begin")
        started = time.time()
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=60)
        took = time.time() - started
        self.assertEqual(0, self.sb.proc.returncode, err)
        # The replay of the rest takes several seconds; the stop waits for one verb at most.
        self.assertLess(took, 3, "the stop waited for the replay")

        applied = self.applied()
        self.assertEqual([], [v for v, n in Counter(applied).items() if n > 1], "applied twice")
        self.assertLess(len(applied), VERBS, "the replay went on to its end after the stop")
        self.assertIn("CloudVerbClient::ReplayVerbs() Stop asked for, ", self.sb.log())
        # The applied ones are the first in VerbId order, each moved; the others wait untouched.
        self.assertEqual(everything[:len(applied)], applied)
        processed = sorted(r[0] for r in self.sb.query("SELECT VerbId FROM VerbsProcessed"))
        self.assertEqual(applied, processed)
        waiting = sorted(r[0] for r in self.sb.query(
            "SELECT VerbId FROM VerbsPending WHERE ReplayAttempts = 0 AND VerbError = 0"))
        self.assertEqual(everything[len(applied):], waiting)
        self.assertEqual(VERBS - len(applied), self.sb.query("SELECT COUNT(*) FROM VerbsPending")[0][0])

        # The next start finishes them.
        self.finish_in_the_next_run()
        self.assertEqual(everything, self.applied())
        self.assertEqual(VERBS, self.sb.query("SELECT COUNT(DISTINCT VerbId) FROM VerbsProcessed")[0][0])
        self.assertEqual(VERBS, self.sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0])
        self.assertEqual([("ok",)], self.sb.query("PRAGMA integrity_check"))

    def test_a_verb_left_applied_by_a_kill_stays_applied_once_after_a_stop_and_new_verbs(self):
        # A kill after the journal took a verb and before its move leaves it waiting while the
        # journal holds it as its last entry; the verbs after it in VerbId order wait too. New
        # verbs on the feed sort before all of them. The next run is stopped during its replay;
        # the run after that downloads the new verbs; none may be applied twice, the one left by
        # the kill included.
        self.make_sandbox({"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
        self.path = self.sb.add_dataset("Backlog", GUID)
        left = "stop00000-left-by-a-kill"
        left_text = json.dumps({"verb": "Update", "mimeType": "application/json",
                                "content": {"Table": "Invoice", "Number": 0},
                                "$properties": {"SourceIdentifier": left}}, separators=(",", ":"))
        with open(os.path.join(self.path, "applied-verbs.journal"), "w") as journal:
            journal.write(left_text + "\n")
        with sqlite3.connect(self.sb.db_path) as db:
            db.executemany("INSERT INTO VerbsPending(id, Verb, VerbId, DatasetId, ReplayAttempts,"
                           " VerbError) VALUES(?,?,?,?,0,0)",
                           [(1, left_text.encode(), left, GUID)] +
                           [(n + 1, stored_text(n).encode(), verb_id(n), GUID)
                            for n in range(1, VERBS + 1)])
        arrived = ["aa%03d" % n for n in range(1, 11)]
        self.sb.add_verbs(GUID, [{"id": v, "text": json.dumps({"Table": "Invoice", "New": v})}
                                 for v in arrived])

        self.sb.start(self.binary, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: len(self.sb.journal(self.path)) >= 20, timeout=60,
                                   interval=0.02), "the replay did not begin")
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=60)
        self.assertEqual(0, self.sb.proc.returncode, err)
        self.assertLess(len(self.applied()), VERBS + 1, "the replay went on to its end after the stop")
        self.assertEqual(left, self.applied()[0])
        self.assertNotIn(left, self.applied()[1:], "the verb left by the kill was applied again")

        self.finish_in_the_next_run(journal_lines=1 + VERBS + len(arrived))
        applied = self.applied()
        self.assertEqual([], [v for v, n in Counter(applied).items() if n > 1], "applied twice")
        self.assertEqual(sorted([left] + [verb_id(n) for n in range(1, VERBS + 1)] + arrived),
                         sorted(applied))


if __name__ == "__main__":
    unittest.main()
