"""End-to-end tests of pauses that must pass by themselves: a stop against a slow cloud, a gate
kept closed across a restart, an identity service that fails for a while at a token renewal, a
token that the cloud refuses before its expiry, a token file saved again as it was during its
renewal, and a stop while the identity service hangs. The real ox70svc binary runs against the
fake cloud service in a throw-away installation (sandbox.py)."""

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
ATTEMPT_TIMEOUT_S = 3
TIMEOUT_ENV = {"OX70SVC_TEST_REQUEST_TIMEOUT_MS": str(ATTEMPT_TIMEOUT_S * 1000)}
# The time-out of each of the stop's last short requests.
STOP_ATTEMPT_S = 10
# The connectivity watcher's pass.
WATCHER_PASS_S = 30


def verb(n):
    return {"id": "v-%d" % n, "text": json.dumps({"Table": "Invoice", "Number": n})}


class SignInPauseTest(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("OX70SVC_BINARY not built")
        self.tmp = tempfile.TemporaryDirectory(prefix="ox70svc-signin-")
        self.addCleanup(self.tmp.cleanup)
        self.cloud = sandbox.FakeCloud(os.path.join(self.tmp.name, "cloud"))
        self.addCleanup(self.cloud.close)
        self.sb = sandbox.Sandbox(os.path.join(self.tmp.name, "root"), self.cloud,
                                  {"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
        self.addCleanup(self.kill)

    def kill(self):
        self.sb.close()

    def start(self, env=None):
        return self.sb.start(BINARY, TIMEOUT_ENV if env is None else env, stderr=subprocess.PIPE,
                             text=True)

    def finish(self, timeout=120):
        """SIGTERM, then the exit: (status, seconds taken, standard error)."""
        started = time.time()
        self.sb.proc.send_signal(signal.SIGTERM)
        _, err = self.sb.proc.communicate(timeout=timeout)
        return self.sb.proc.returncode, time.time() - started, err

    def token_file(self, data_path):
        return os.path.join(self.sb.data, "Oxlo", "Zqb", "Ledger", "Quorate",
                            sandbox.token_folder_name(data_path), "token.json")

    def write_tokens(self, data_path, access, expires_in, endpoint_query=""):
        """token.json with `access` living `expires_in` s more, renewable with "refresh-<access>"
        at the fake identity service (endpoint_query tells datasets' endpoints apart)."""
        oauth = self.cloud.state()["oauth"]
        oauth["refresh_tokens"]["refresh-" + access] = {"access_token": access + "-renewed",
                                                       "expires_in": 3600}
        self.cloud.set_state({"oauth": oauth})
        path = self.token_file(data_path)
        staging = path + ".new"
        fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"access_token": access, "expires_at": int(time.time()) + expires_in,
                       "refresh_token": "refresh-" + access,
                       "token_endpoint": self.cloud.base_url + "/oauth/token" + endpoint_query}, f)
        os.replace(staging, path)

    def applied(self, data_path):
        return len(self.sb.journal(data_path))

    # A stop while the payload report answers late: the report's one attempt times out, which
    # closes no gate, so the lock's release is still sent.
    def test_a_stop_with_a_late_report_still_releases_the_lock(self):
        guid = "1a7e0000-0000-4000-8000-000000000001"
        path = self.sb.add_dataset("LateReport", guid)
        self.sb.add_verbs(guid, [verb(n) for n in (1, 2, 3)])
        answer_s, report_s = 2.0, 15.0
        self.cloud.script(method="POST", path="/verbs/\\$service/get", delay_ms=int(answer_s * 1000),
                          count=1, passthrough=True)
        self.cloud.script(method="POST", path="/verbs/\\$service/processed",
                          delay_ms=int(report_s * 1000), count=1, passthrough=True)
        self.start(env={})  # the stop's attempts with their installed time-out
        self.assertTrue(wait_until(lambda: any(r["path"].endswith("/verbs/$service/get")
                                               for r in self.cloud.requests()), timeout=30))
        status, took, err = self.finish()
        self.assertEqual(0, status, err)
        # The answer after answer_s, the report's attempt cut at its time-out, then the release.
        self.assertLess(took, answer_s + STOP_ATTEMPT_S + 3, err)
        requests = [(r["method"], r["path"]) for r in self.cloud.requests()]
        self.assertEqual("DELETE", requests[-1][0], requests)
        self.assertEqual({}, self.cloud.state()["locks"], "the lock was given back: %s" % requests)
        log = self.sb.log()
        self.assertNotIn("AuthThreadEvent::Pause, reason", log)
        self.assertIn("CloudLock::ReleaseLock Released cloud lock", log)
        # The page is stored; the next start reports it again from its sync state.
        self.assertEqual([("2",)], self.sb.query(
            "SELECT CAST(VerbsSyncState AS TEXT) FROM Datasets WHERE Path = ?", (path,)))

    # Another holder (the desktop product) kept the gate closed while the service restarted: the
    # service counts it as a pause for no connection, and the watcher re-opens it.
    def test_a_gate_closed_across_a_restart_is_reopened_by_the_watcher(self):
        guid = "1a7e0000-0000-4000-8000-000000000002"
        path = self.sb.add_dataset("KeptClosed", guid)
        self.sb.add_verbs(guid, [verb(1)])
        name = sandbox.gate_file(path)
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        self.addCleanup(lambda: os.path.exists(name) and os.unlink(name))
        self.addCleanup(os.close, fd)
        os.write(fd, struct.pack("=II", 0, sandbox.GATE_MARKER))  # closed
        fcntl.flock(fd, fcntl.LOCK_SH)  # held, as the other holder does
        self.start()
        self.assertTrue(wait_until(lambda: "Waiting on thread event" in self.sb.log(), timeout=30))
        self.assertEqual(0, self.applied(path))
        self.assertTrue(wait_until(lambda: self.applied(path) == 1, timeout=WATCHER_PASS_S + 15),
                        self.sb.log()[-3000:])
        log = self.sb.log()
        self.assertIn("was found closed by another process when its object was opened; it counts "
                      "as paused for no connection", log)
        self.assertIn("Internet connection has been restored, resuming threads.", log)
        state, _ = struct.unpack("=II", os.pread(fd, 8, 0))
        self.assertEqual(1, state & 1, "the other holder sees the gate open")
        status, _, err = self.finish()
        self.assertEqual(0, status, err)

    # The identity service fails for 20 s at the datasets' renewal, one with 500, one by hanging:
    # a passing failure, not a reason to ask the user; both go on within one watcher pass after.
    def test_an_identity_service_outage_at_the_renewal_pauses_until_it_ends(self):
        guids = {"Fails500": "1a7e0000-0000-4000-8000-000000000003",
                 "Hangs": "1a7e0000-0000-4000-8000-000000000004"}
        paths = {name: self.sb.add_dataset(name, guid) for name, guid in guids.items()}
        for guid in guids.values():
            self.sb.add_verbs(guid, [verb(1)])
        self.start()
        self.assertTrue(wait_until(lambda: all(self.applied(p) == 1 for p in paths.values()),
                                   timeout=30), self.sb.log()[-3000:])
        outage_s = 20
        self.cloud.script(path="/oauth/token\\?fail=500", status=500, count=-1,
                          for_ms=outage_s * 1000)
        self.cloud.script(path="/oauth/token\\?fail=hang", delay_ms=(outage_s + 10) * 1000,
                          status=500, count=-1, for_ms=outage_s * 1000)
        outage_end = time.time() + outage_s
        self.write_tokens(paths["Fails500"], "expired-a", -10, "?fail=500")
        self.write_tokens(paths["Hangs"], "expired-b", -10, "?fail=hang")
        for guid in guids.values():
            self.sb.add_verbs(guid, [verb(2)])
        self.assertTrue(wait_until(lambda: "AuthThreadEvent::Pause, reason: 20000" in self.sb.log(),
                                   timeout=outage_s), self.sb.log()[-3000:])
        self.assertTrue(all(self.applied(p) == 1 for p in paths.values()))
        self.assertTrue(wait_until(lambda: all(self.applied(p) == 2 for p in paths.values()),
                                   timeout=outage_s + WATCHER_PASS_S + 5),
                        self.sb.log()[-3000:])
        self.assertLess(time.time(), outage_end + WATCHER_PASS_S + 5)
        log = self.sb.log()
        self.assertIn("(no connection, the sign-in is tried again later)", log)
        self.assertNotIn("requires user interaction", log)
        self.assertNotIn("AuthThreadEvent::Pause, reason: 20001", log)
        status, _, err = self.finish()
        self.assertEqual(0, status, err)

    # The cloud refuses a token before its expiry while a refresh token is at hand: one renewal,
    # and the dataset goes on.
    def test_a_token_refused_before_its_expiry_is_renewed_once(self):
        guid = "1a7e0000-0000-4000-8000-000000000005"
        path = self.sb.add_dataset("Refused", guid)
        self.write_tokens(path, "refused-token", 86400)
        self.cloud.set_state({"refused_tokens": ["refused-token"]})
        self.sb.add_verbs(guid, [verb(1), verb(2)])
        self.start()
        self.assertTrue(wait_until(lambda: self.applied(path) == 2, timeout=30),
                        self.sb.log()[-3000:])
        grants = self.cloud.state()["oauth"]["grants"]
        self.assertEqual(["refresh-refused-token"], [g["refresh_token"] for g in grants])
        with open(self.token_file(path)) as f:
            self.assertEqual("refused-token-renewed", json.load(f)["access_token"])
        self.assertNotIn("AuthThreadEvent::Pause", self.sb.log())
        status, _, err = self.finish()
        self.assertEqual(0, status, err)

    # The desktop product saves the token file again as it was (a new file renamed over it) while
    # the renewal is on the wire: the file still holds the tokens renewed, so it gets the renewed
    # ones, with the new refresh token that the identity service gave for the one it used up.
    def test_an_identical_copy_renamed_over_the_token_file_keeps_the_renewal(self):
        guid = "1a7e0000-0000-4000-8000-000000000006"
        path = self.sb.add_dataset("Copied", guid)
        self.sb.add_verbs(guid, [verb(1)])
        self.write_tokens(path, "copied-token", -10, "?slow=1")
        oauth = self.cloud.state()["oauth"]
        oauth["refresh_tokens"]["refresh-copied-token"]["refresh_token"] = "rotated-refresh"
        self.cloud.set_state({"oauth": oauth})
        self.cloud.script(method="POST", path="/oauth/token\\?slow=1", delay_ms=1500, count=1,
                          passthrough=True)
        self.start()
        self.assertTrue(wait_until(lambda: any(r["path"] == "/oauth/token?slow=1"
                                               for r in self.cloud.requests()), timeout=30),
                        self.sb.log()[-3000:])
        token_file = self.token_file(path)
        with open(token_file, "rb") as f:
            text = f.read()
        staging = token_file + ".copy"
        fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(text)
        os.replace(staging, token_file)
        self.assertTrue(wait_until(lambda: self.applied(path) == 1, timeout=30),
                        self.sb.log()[-3000:])
        with open(token_file) as f:
            tokens = json.load(f)
        self.assertEqual("copied-token-renewed", tokens["access_token"])
        self.assertEqual("rotated-refresh", tokens["refresh_token"])
        self.assertEqual(["refresh-copied-token"],
                         [g["refresh_token"] for g in self.cloud.state()["oauth"]["grants"]])
        self.assertNotIn("were not stored", self.sb.log())
        status, _, err = self.finish()
        self.assertEqual(0, status, err)

    # Five datasets keep their locks (their page requests fail), and their heartbeats wait on
    # renewals that hang: the stop starts no further renewal.
    def test_a_stop_while_five_datasets_wait_on_a_hanging_identity_service(self):
        self.cloud.set_state({"lock_heartbeat_ms": 300})
        paths = [self.sb.add_dataset("Waiting%d" % n, "1a7e0000-0000-4000-8000-00000000001%d" % n)
                 for n in range(5)]
        self.cloud.script(method="POST", path="/verbs/\\$service/get", status=500, count=-1)
        self.start()
        self.assertTrue(wait_until(lambda: len(self.cloud.state()["locks"]) == 5, timeout=30),
                        self.sb.log()[-3000:])
        self.cloud.script(path="/oauth/token", delay_ms=600000, count=-1)
        for n, path in enumerate(paths):
            self.write_tokens(path, "expiring-%d" % n, -10)
        # Each dataset's heartbeat starts one renewal, which hangs; a renewal that reached the
        # identity service only after the count below would count as one started by the stop.
        self.assertTrue(wait_until(lambda: sum(r["path"] == "/oauth/token"
                                               for r in self.cloud.requests()) >= len(paths),
                                   timeout=30), self.sb.log()[-3000:])
        renewals_before = sum(r["path"] == "/oauth/token" for r in self.cloud.requests())
        status, took, err = self.finish()
        self.assertEqual(0, status, err)
        # The renewal in flight ends by its time-out; none starts after the stop.
        self.assertLess(took, ATTEMPT_TIMEOUT_S + 3, err)
        renewals = sum(r["path"] == "/oauth/token" for r in self.cloud.requests())
        self.assertLessEqual(renewals, renewals_before + 1)
        # A heartbeat that waited on its renewal may still log its failed refresh after this
        # line; what matters is that the stop was a clean one.
        self.assertIn("Verb service stopping\r\n", self.sb.log(), self.sb.log()[-300:])


if __name__ == "__main__":
    unittest.main()
