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

    def test_a_stop_while_another_program_holds_the_store_ends_at_once_and_applies_nothing_twice(self):
        # Another program holds the store's write lock for good (a write waits for it five times a
        # minute at most). A stop asked for meanwhile must not wait that out: the write fails at
        # once and the step ends. A verb applied but not recorded is met at the next start as after
        # a kill (the journal's repeat check); a page not stored is fetched again. Either way each
        # verb is applied once.
        cases = [
            # The verbs are stored: the first is applied, and its move waits for the lock.
            ("replay", "was applied but could not be moved to VerbsProcessed"),
            # The verbs are on the feed: the page's batch waits for the lock.
            ("download", "could not be stored"),
        ]
        for n, (where, logged) in enumerate(cases):
            with self.subTest(where=where):
                if self.sb is not None:
                    self.sb.close()
                self.sb = sandbox.Sandbox(os.path.join(self.tmp.name, "held%d" % n), self.cloud,
                                          {"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
                guid = "5709e000-0000-4000-8000-00000000010%d" % n
                # A client already registered: the connect writes nothing to the store.
                client = "c1e00000-0000-4000-8000-00000000010%d" % n
                clients = self.cloud.state().get("clients", {})
                clients[client] = {"$uuid": client, "$title": "Held", "priorityLevel": 5,
                                   "created": "2026-01-01T00:00:00Z",
                                   "updated": "2026-01-01T00:00:00Z", "operation": "create",
                                   "$properties": {}}
                self.cloud.set_state({"clients": clients})
                self.path = self.sb.add_dataset("Held", guid, client_id=client)
                count = 5
                if where == "replay":
                    with sqlite3.connect(self.sb.db_path) as db:
                        db.executemany("INSERT INTO VerbsPending(id, Verb, VerbId, DatasetId,"
                                       " ReplayAttempts, VerbError) VALUES(?,?,?,?,0,0)",
                                       [(i, stored_text(i).encode(), verb_id(i), guid)
                                        for i in range(1, count + 1)])
                else:
                    self.sb.add_verbs(guid, [{"id": verb_id(i),
                                              "text": json.dumps({"Table": "Invoice", "Number": i})}
                                             for i in range(1, count + 1)])
                holder = sqlite3.connect(self.sb.db_path, isolation_level=None)
                try:
                    holder.execute("BEGIN IMMEDIATE")
                    self.sb.start(self.binary, stderr=subprocess.PIPE, text=True)
                    if where == "replay":
                        waiting = lambda: len(self.sb.journal(self.path)) == 1
                    else:
                        waiting = lambda: any(r["path"].endswith("/verbs/$service/get")
                                              for r in self.cloud.requests())
                    self.assertTrue(wait_until(waiting, timeout=30), self.sb.log()[-2000:])
                    time.sleep(1)  # well into the wait for the lock
                    self.assertEqual(count if where == "replay" else 0, holder.execute(
                        "SELECT COUNT(*) FROM VerbsPending").fetchone()[0])
                    started = time.time()
                    self.sb.proc.send_signal(signal.SIGTERM)
                    try:
                        _, err = self.sb.proc.communicate(timeout=30)
                    except subprocess.TimeoutExpired:
                        self.fail("the stop waited for the other program's lock")
                    took = time.time() - started
                    self.assertEqual(0, self.sb.proc.returncode, err)
                    self.assertLess(took, 5, "the stop waited for the other program's lock")
                finally:
                    holder.close()
                log = self.sb.log()
                self.assertIn(logged, log)
                self.assertIn("(the service is stopping: another connection's lock is not waited "
                              "for)", log)
                self.assertTrue(log.endswith("Verb service stopping\r\n"), log[-300:])
                # Nothing recorded: the applied verb still waits, the page was not reported.
                self.assertEqual([], self.sb.query("SELECT VerbId FROM VerbsProcessed"))
                self.assertEqual([], self.cloud.state()["processed"].get(guid, []))
                self.assertEqual(1 if where == "replay" else 0, len(self.sb.journal(self.path)))

                self.finish_in_the_next_run(journal_lines=count)
                applied = self.applied()
                self.assertEqual([verb_id(i) for i in range(1, count + 1)], sorted(applied))
                self.assertEqual(count, self.sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0])


if __name__ == "__main__":
    unittest.main()
