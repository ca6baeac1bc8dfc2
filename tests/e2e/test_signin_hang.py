"""End-to-end tests of an identity service that takes a dataset's token renewal and does not
answer: the other datasets keep their cycle (also when the stalled dataset's token file is saved
again meanwhile), the stalled one goes on once the identity service answers again, and a stop
meanwhile is prompt. The real ox70svc binary runs against the fake cloud
service in a throw-away installation (sandbox.py)."""

import fcntl
import json
import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import sandbox
from sandbox import wait_until

BINARY = os.environ.get("OX70SVC_BINARY", "")

# The test seam that shortens a request attempt's time-out and a token renewal's (the installed
# defaults are 150 s and 60 s).
ATTEMPT_TIMEOUT_S = 4
TIMEOUT_ENV = {"OX70SVC_TEST_REQUEST_TIMEOUT_MS": str(ATTEMPT_TIMEOUT_S * 1000)}
INTERVAL_S = 1
# The connectivity watcher's pass.
WATCHER_PASS_S = 30
# Long enough for the watcher's second pass, which retries the stalled renewal, to meet the hang.
HANG_S = 38

STALLED_GUID = "5a11ed00-0000-4000-8000-000000000001"
VALID_GUID = "5a11ed00-0000-4000-8000-000000000002"


def verb(n):
    return {"id": "v-%d" % n, "text": json.dumps({"Table": "Invoice", "Number": n})}


def payload_path(guid):
    return "/api/quorum/%s/verbs/$service/get" % guid


class SignInHangTest(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("OX70SVC_BINARY not built")
        self.tmp = tempfile.TemporaryDirectory(prefix="ox70svc-hang-")
        self.addCleanup(self.tmp.cleanup)
        self.cloud = sandbox.FakeCloud(os.path.join(self.tmp.name, "cloud"))
        self.addCleanup(self.cloud.close)
        self.sb = sandbox.Sandbox(os.path.join(self.tmp.name, "root"), self.cloud,
                                  {"ox70svc_logging": 1,
                                   "ox70svc_verb_interval": INTERVAL_S * 1000})
        self.addCleanup(self.sb.close)
        # Named so that the stalled dataset comes first in each cycle.
        self.stalled = self.sb.add_dataset("A-Stalled", STALLED_GUID)
        self.valid = self.sb.add_dataset("B-Valid", VALID_GUID)
        for guid in (STALLED_GUID, VALID_GUID):
            self.sb.add_verbs(guid, [verb(1)])
        self.expire_token(self.stalled, "stalled-token", "?hang=a")
        # The identity service takes the stalled dataset's renewal and answers long after the
        # service gave up on it (with 500, so that no refresh token is used up meanwhile).
        self.cloud.script(method="POST", path="/oauth/token\\?hang=a", delay_ms=HANG_S * 1000,
                          status=500, count=-1, for_ms=HANG_S * 1000)
        self.hang_end = time.time() + HANG_S

    def expire_token(self, data_path, access, endpoint_query):
        """token.json whose access token has expired, renewable with "refresh-<access>"."""
        oauth = self.cloud.state()["oauth"]
        oauth["refresh_tokens"]["refresh-" + access] = {"access_token": access + "-renewed",
                                                       "expires_in": 3600}
        self.cloud.set_state({"oauth": oauth})
        path = os.path.join(self.sb.data, "Oxlo", "Zqb", "Ledger", "Quorate",
                            sandbox.token_folder_name(data_path), "token.json")
        staging = path + ".new"
        fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"access_token": access, "expires_at": int(time.time()) - 10,
                       "refresh_token": "refresh-" + access,
                       "token_endpoint": self.cloud.base_url + "/oauth/token" + endpoint_query}, f)
        os.replace(staging, path)

    def start(self):
        return self.sb.start(BINARY, TIMEOUT_ENV, stderr=subprocess.PIPE, text=True)

    def renewals(self):
        return sum(r["path"].startswith("/oauth/token?hang=a") for r in self.cloud.requests())

    def test_a_hanging_renewal_holds_up_no_other_dataset(self):
        self.start()
        seen = {STALLED_GUID: [], VALID_GUID: []}  # when each payload request was first seen
        deadline = self.hang_end + WATCHER_PASS_S + ATTEMPT_TIMEOUT_S + 10
        while not seen[STALLED_GUID] and time.time() < deadline:
            paths = [r["path"] for r in self.cloud.requests()]
            now = time.time()
            for guid, times in seen.items():
                times.extend([now] * (paths.count(payload_path(guid)) - len(times)))
            time.sleep(0.1)
        log = self.sb.log()
        self.assertTrue(seen[VALID_GUID], log[-3000:])
        self.assertTrue(seen[STALLED_GUID], "the stalled dataset never went on: " + log[-3000:])
        # From its first payload request on, the valid dataset keeps its cycle through the hang.
        gaps = [b - a for a, b in zip(seen[VALID_GUID], seen[VALID_GUID][1:])]
        self.assertLess(max(gaps), 3 * INTERVAL_S, gaps)
        self.assertGreater(seen[STALLED_GUID][0], self.hang_end)
        # Once the identity service answers, the stalled dataset goes on within one watcher pass
        # (and the retry that may be waiting out its time-out at that moment).
        self.assertLess(seen[STALLED_GUID][0],
                        self.hang_end + WATCHER_PASS_S + ATTEMPT_TIMEOUT_S + 3)
        # The renewal was tried again during the hang by the watcher only: once by the worker, once
        # per pass.
        self.assertLessEqual(self.renewals(), 1 + (HANG_S // WATCHER_PASS_S + 2))
        self.assertIn("AuthThreadEvent::Pause, reason: 20000", log)
        self.assertIn("(no connection, the sign-in is tried again later)", log)
        self.assertNotIn("requires user interaction", log)
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=60)
        self.assertEqual(0, self.sb.proc.returncode, err)

    def token_file(self, data_path):
        return os.path.join(self.sb.data, "Oxlo", "Zqb", "Ledger", "Quorate",
                            sandbox.token_folder_name(data_path), "token.json")

    def open_gate(self, data_path):
        """Opens the dataset's gate as the desktop product does after a sign-in."""
        fd = os.open(sandbox.gate_file(data_path), os.O_RDWR | os.O_NOFOLLOW)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH)
            (word,) = struct.unpack("=I", os.pread(fd, 4, 0))
            if not word & 1:
                os.pwrite(fd, struct.pack("=I", (word + 2) | 1), 0)
        finally:
            os.close(fd)

    def test_a_touched_token_file_during_the_watchers_renewal_holds_up_no_other_dataset(self):
        # The hang lasts past the watcher's retry and the time watched after it.
        self.cloud.script(method="POST", path="/oauth/token\\?hang=a", delay_ms=HANG_S * 1000,
                          status=500, count=-1, for_ms=2 * HANG_S * 1000)
        self.hang_end = time.time() + 2 * HANG_S
        self.start()
        # The worker's renewal timed out once, and the watcher's pass retries it: a second request.
        self.assertTrue(wait_until(lambda: self.renewals() >= 2,
                                   timeout=WATCHER_PASS_S + ATTEMPT_TIMEOUT_S + 15),
                        self.sb.log()[-3000:])
        # The desktop product saves the token file again as it was and opens the gate while the
        # watcher's renewal is on the wire: the stalled dataset's next request neither waits for
        # that renewal nor makes it again itself.
        os.utime(self.token_file(self.stalled))
        self.open_gate(self.stalled)

        def valid_payloads():
            return [r["path"] for r in self.cloud.requests()].count(payload_path(VALID_GUID))

        watched_from = time.time()
        before = valid_payloads()
        times = []  # when each later payload request of the valid dataset was first seen
        while time.time() < watched_from + 2 * ATTEMPT_TIMEOUT_S + 4:
            times.extend([time.time()] * (valid_payloads() - before - len(times)))
            time.sleep(0.1)
        self.assertLess(time.time(), self.hang_end, "the hang ended too soon for this test")
        # The valid dataset keeps its cycle: the stalled dataset's failed request takes its
        # retries (0.3 + 0.6 + 1.2 s) at most.
        gaps = [b - a for a, b in zip([watched_from] + times, times + [time.time()])]
        self.assertLess(max(gaps), ATTEMPT_TIMEOUT_S + 1, gaps)
        log = self.sb.log()
        self.assertTrue("is on the wire, no request waits for it" in log or
                        "changed since the sign-in failed, it is signed in again without a "
                        "renewal" in log, log[-3000:])
        self.assertEqual(2, self.renewals(), log[-3000:])
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=60)
        self.assertEqual(0, self.sb.proc.returncode, err)

    def test_a_stop_while_the_watcher_waits_on_the_renewal_is_prompt(self):
        self.start()
        # The worker's renewal timed out once, and the watcher's pass retries it: a second request.
        self.assertTrue(wait_until(lambda: self.renewals() >= 2,
                                   timeout=WATCHER_PASS_S + ATTEMPT_TIMEOUT_S + 15),
                        self.sb.log()[-3000:])
        self.assertLess(time.time(), self.hang_end - 2, "the hang ended too soon for this test")
        started = time.time()
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=120)
        took = time.time() - started
        self.assertEqual(0, self.sb.proc.returncode, err)
        # Neither the worker nor the stop waits for the renewal the watcher has on the wire.
        self.assertLess(took, ATTEMPT_TIMEOUT_S, err)
        self.assertIn("Verb service stopping\r\n", self.sb.log(), self.sb.log()[-300:])


if __name__ == "__main__":
    unittest.main()
