"""End-to-end: a cloud that answers a lock request with 503 (in maintenance, busy for now) pauses
the dataset only until the cloud answers again: the connectivity watcher's next pass opens its
gate, and the verbs are applied. The real ox70svc binary runs against the fake cloud service."""

import json
import time

import sandbox
from sandbox import wait_until

# The connectivity watcher's pass.
WATCHER_PASS_S = 30


def verb(n):
    return {"id": "busy-%d" % n, "text": json.dumps({"Table": "Invoice", "Number": n})}


class BusyAnswerTest(sandbox.SandboxTestCase):
    def test_one_503_to_a_lock_request_pauses_the_dataset_until_the_next_watcher_pass(self):
        sb = self.make_sandbox()
        guid = "b0550000-0000-4000-8000-000000000001"
        path = sb.add_dataset("Busy", guid)
        sb.add_verbs(guid, [verb(n) for n in range(1, 6)])
        self.cloud.script(method="POST", path="/locks/\\$service/create", status=503, count=1)
        sb.start(self.binary)

        paused = "AuthThreadEvent::Pause, reason: 20021"
        self.assertTrue(wait_until(lambda: paused in sb.log(), timeout=30), sb.log()[-3000:])
        paused_at = time.time()
        self.assertEqual([], sb.journal(path), "nothing downloaded without the lock")

        self.assertTrue(wait_until(lambda: len(sb.journal(path)) == 5,
                                   timeout=WATCHER_PASS_S + 15), sb.log()[-3000:])
        # The watcher's first pass ran at the start, before the pause: its next one opens the gate.
        self.assertLess(time.time() - paused_at, WATCHER_PASS_S + 5)
        log = sb.log()
        self.assertIn("CheckInternetConnectionThread::ThreadProc() ThreadEvent[%s] is paused." % path,
                      log)
        self.assertIn("AuthThreadEvent::Resume, reason=20021", log)
        self.assertEqual(1, log.count(paused))
        self.assertEqual(0, sb.stop())
