"""End-to-end tests: the real ox70svc binary against the fake cloud service, with a real store,
registry file, configuration file, secrets file and token files made here."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import sandbox
from sandbox import wait_until

BINARY = os.environ.get("OX70SVC_BINARY", "")


def verb_text(n):
    return json.dumps({"Table": "Invoice", "Number": n, "Amount": "%d.00" % (n * 10)})


class ServiceTest(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("OX70SVC_BINARY not built")
        self.tmp = tempfile.TemporaryDirectory(prefix="ox70svc-e2e-")
        self.cloud = sandbox.FakeCloud(os.path.join(self.tmp.name, "cloud"))
        self.addCleanup(self.cloud.close)

    def tearDown(self):
        sb = getattr(self, "sb", None)
        try:
            if sb is not None:
                sb.close()
        finally:
            self.tmp.cleanup()

    def make(self, registry=None):
        self.sb = sandbox.Sandbox(os.path.join(self.tmp.name, "root"), self.cloud, registry)
        return self.sb

    def paths(self, method=None, contains=""):
        return [r["path"] for r in self.cloud.requests()
                if (method is None or r["method"] == method) and contains in r["path"]]

    def test_new_machine_registers_downloads_and_replays(self):
        sb = self.make()
        guid = "6f1c2b4e-0000-4000-8000-000000000001"
        path = sb.add_dataset("Alpha", guid, password="alpha-pass")
        vanished = os.path.join(sb.datasets_dir, "Gone")
        with sandbox.sqlite3.connect(sb.db_path) as db:
            db.execute("INSERT INTO Datasets(DatasetName, Path, CloudEnabled) VALUES ('Gone', ?, 1)",
                       (vanished,))
        sb.add_verbs(guid, [
            {"id": "a1b2-0001", "text": verb_text(1)},
            {"id": "a1b2-0002", "text": verb_text(2), "password": "someone-else"},
            {"id": "a1b2-0003", "text": verb_text(3)},
        ])
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: len(sb.journal(path)) == 2, timeout=60),
                        "verbs not applied; log:\n" + sb.log())
        self.assertTrue(wait_until(lambda: sb.journal(path, "failed-verbs.journal")))
        self.assertEqual(0, sb.stop())

        # The start-up purge removed the row whose folder does not exist.
        self.assertEqual([], sb.query("SELECT * FROM Datasets WHERE Path = ?", (vanished,)))
        # Registered as a new client, and the new id stored.
        self.assertTrue(self.paths("POST", "/api/quorum/clients"))
        client_id = sb.query("SELECT CloudClientId FROM Datasets WHERE Path = ?", (path,))[0][0]
        self.assertIn(client_id, self.cloud.state()["clients"])
        # Applied verbs in order, the failed one reported with its code.
        applied = sb.journal(path)
        self.assertIn('"Number":1', applied[0])
        self.assertIn('"Number":3', applied[1])
        self.assertEqual(["a1b20002\t114"], sb.journal(path, "failed-verbs.journal"))
        processed = sorted(r[0] for r in sb.query("SELECT VerbId FROM VerbsProcessed"))
        self.assertEqual(["a1b20001", "a1b20003"], processed)
        # Two pages, each reported processed; the sync state and activity time stored.
        self.assertEqual(2, len(self.cloud.state()["processed"][guid]))
        row = sb.query("SELECT VerbsSyncState, LastCloudActivityTime FROM Datasets WHERE Path = ?",
                       (path,))[0]
        self.assertEqual(b"3", bytes(row[0]) if not isinstance(row[0], str) else row[0].encode())
        self.assertTrue(row[1])
        # The lock was given back.
        self.assertTrue(self.paths("DELETE", "/locks/"))
        log = sb.log()
        self.assertIn("Verb service starting", log)
        self.assertIn("Verb service stopping", log)
        self.assertNotIn("tok\"", log)

    def test_every_character_of_a_verb_is_stored_and_applied_whole(self):
        # The verb texts as the sender wrote them (escapes kept as written), and the "content" of
        # the text stored and applied, as bytes; None: recorded as failed.
        six = "\\u4e22" * 6
        cases = [
            ("u1", '["\\u00e9"]', '["\u00e9"]'.encode()),
            ("u2", '["\\u20ac"]', '["\u20ac"]'.encode()),
            ("u3", '["\\u4e00 one"]', '["\u4e00 one"]'.encode()),
            ("u4", '{"Customer":"%s","Total":5}' % six,
             ('{"Customer":"%s","Total":5}' % ("\u4e22" * 6)).encode()),
            ("u5", '["\\ud83d\\ude00"]', '["\U0001F600"]'.encode()),
            ("u6", '["a\\u0000b"]', b'["a\\u0000b"]'),
            ("u7", '["\\u0022"]', b'["\\""]'),
            ("u8", '["\u00e9\u20ac\u4e00\U0001F600"]', '["\u00e9\u20ac\u4e00\U0001F600"]'.encode()),
            # Bytes that are not UTF-8 (the fake sends U+DC80..U+DCFF as the bytes 0x80..0xFF).
            ("u9", '["caf\udce9 \udcff\udcc3z"]', b'["caf\xe9 \xff\xc3z"]'),
            ("x1", '["\\udc00"]', None),
            ("x2", '["\\ud800"]', None),
        ]
        sb = self.make()
        guid = "6f1c2b4e-0000-4000-8000-0000000000c1"
        path = sb.add_dataset("Chars", guid)
        sb.add_verbs(guid, [{"id": verb_id, "text": text} for verb_id, text, _ in cases])
        applied_count = sum(1 for case in cases if case[2] is not None)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: len(sb.journal(path)) == applied_count
                                   and len(sb.journal(path, "failed-verbs.journal")) == 2,
                                   timeout=60), sb.log())
        self.assertEqual(0, sb.stop())

        applied = [line.encode("latin-1") for line in sb.journal(path)]
        for verb_id, _, stored in cases:
            if stored is None:
                continue
            with self.subTest(verb_id):
                lines = [line for line in applied if b'"SourceIdentifier":"%s"' % verb_id.encode()
                         in line]
                self.assertEqual(1, len(lines), applied)
                self.assertIn(b'"content":' + stored + b',"$properties":', lines[0])
                if verb_id != "u9":
                    lines[0].decode("utf-8")  # the whole line is UTF-8
        self.assertEqual(["x1\t114", "x2\t114"], sb.journal(path, "failed-verbs.journal"))
        log = sb.log()
        for verb_id in ("x1", "x2"):
            self.assertIn("Verb %s content is not JSON" % verb_id, log)

    def test_503_pauses_one_dataset_while_the_other_completes(self):
        sb = self.make()
        bad_guid, good_guid = "bad00000-0000-4000-8000-000000000001", "good0000-0000-4000-8000-000000000002"
        bad = sb.add_dataset("Bad", bad_guid, client_id=None)
        good = sb.add_dataset("Good", good_guid)
        sb.add_verbs(good_guid, [{"id": "g-1", "text": verb_text(1)}])
        sb.add_verbs(bad_guid, [{"id": "b-1", "text": verb_text(2)}])
        create = "/api/quorum/%s/locks/$service/create" % bad_guid
        self.cloud.script(method="POST", path=create.replace("$", "\\$"), status=503, count=-1)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: sb.journal(good), timeout=60), sb.log())
        time.sleep(1)
        self.assertEqual(0, sb.stop())
        self.assertEqual([], sb.journal(bad))
        self.assertIn("AuthThreadEvent::Pause, reason:", sb.log())
        # The first cycle's attempts (one request and its retries) and none after the pause.
        self.assertLessEqual(len(self.paths("POST", create)), 4)
        self.assertGreaterEqual(len(self.paths("POST", "/api/quorum/%s/locks/" % good_guid)), 1)

    def test_missing_token_file_sends_nothing_for_that_dataset(self):
        sb = self.make()
        guid = "notok000-0000-4000-8000-000000000001"
        sb.add_dataset("NoToken", guid, token=None)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: "Verb service starting" in sb.log(), timeout=30))
        time.sleep(1.5)
        self.assertEqual(0, sb.stop())
        self.assertEqual([], self.cloud.requests())

    def test_registry_values_interval_masks_and_scope(self):
        # Interval 60000 (absent): one cycle only in a few seconds.
        sb = self.make({"ox70svc_logging": 1})
        guid = "slow0000-0000-4000-8000-000000000001"
        sb.add_dataset("Slow", guid)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: self.paths("DELETE", "/locks/"), timeout=30), sb.log())
        time.sleep(1.5)
        self.assertEqual(0, sb.stop())
        self.assertEqual(1, len(self.paths("POST", "/locks/$service/create")))

    def test_registry_interval_short_runs_cycles_again(self):
        sb = self.make({"ox70svc_logging": 1, "ox70svc_verb_interval": 150})
        guid = "fast0000-0000-4000-8000-000000000001"
        sb.add_dataset("Fast", guid)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: len(self.paths("POST", "/locks/$service/create")) >= 3,
                                   timeout=30), sb.log())
        self.assertEqual(0, sb.stop())

    def test_category_mask_without_bit_8_writes_no_log(self):
        sb = self.make({"ox70svc_logging": 1, "ox70svc_logging_category": 4,
                        "ox70svc_verb_interval": 100})
        guid = "nolog000-0000-4000-8000-000000000001"
        sb.add_dataset("NoLog", guid)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: self.paths("DELETE", "/locks/"), timeout=30))
        self.assertEqual(0, sb.stop())
        self.assertFalse(os.path.exists(sb.log_file))

    def test_sign_in_scope_from_registry_reaches_the_token_renewal(self):
        sb = self.make({"ox70svc_logging": 1, "ox70svc_oidscope": "custom.scope"})
        guid = "scope000-0000-4000-8000-000000000001"
        path = sb.add_dataset("Scope", guid)
        # An expired token: the sign-in renews it, sending the scope.
        folder = os.path.join(sb.data, "Oxlo", "Zqb", "Ledger", "Quorate",
                              sandbox.token_folder_name(path))
        token_file = os.path.join(folder, "token.json")
        with open(token_file) as f:
            token = json.load(f)
        token["expires_at"] = int(time.time()) - 10
        with open(token_file, "w") as f:
            json.dump(token, f)
        oauth = self.cloud.state()["oauth"]
        oauth["refresh_tokens"] = {token["refresh_token"]: {"access_token": "fresh", "expires_in": 3600}}
        self.cloud.set_state({"oauth": oauth})
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: self.cloud.state()["oauth"]["grants"], timeout=30), sb.log())

        def api_auth():
            return [v for r in self.cloud.requests() if r["path"].startswith("/api/")
                    for n, v in r["headers"] if n.lower() == "authorization"]

        # A stop sends no new request, so wait for one made with the renewed token first.
        self.assertTrue(wait_until(api_auth, timeout=30), sb.log())
        self.assertEqual(0, sb.stop())
        grant = self.cloud.state()["oauth"]["grants"][0]
        self.assertEqual("custom.scope", grant.get("scope"))
        self.assertEqual(sandbox.CREDENTIAL, grant.get("client_secret"))
        auth = api_auth()
        self.assertTrue(auth)
        self.assertTrue(all(v == "Bearer fresh" for v in auth))

    def test_sigterm_during_a_cycle_finishes_the_cycle_then_exits_0(self):
        sb = self.make({"ox70svc_logging": 1})
        guid = "cycle000-0000-4000-8000-000000000001"
        path = sb.add_dataset("Cycle", guid)
        sb.add_verbs(guid, [{"id": "c-1", "text": verb_text(1)}])
        self.cloud.script(method="POST", path="/verbs/\\$service/get", delay_ms=1500, status=200,
                          count=1, passthrough=True)
        sb.start(BINARY)
        self.assertTrue(wait_until(lambda: self.paths("POST", "/verbs/$service/get"), timeout=30))
        self.assertEqual(0, sb.stop())
        # The payload in flight is stored; its verb, asked for during the stop, waits for the next
        # start rather than being replayed.
        self.assertEqual([], sb.journal(path))
        self.assertEqual([("c1", 0)], sb.query("SELECT VerbId, ReplayAttempts FROM VerbsPending"))
        self.assertIn("Verb service stopping", sb.log())

    def test_sigterm_or_sigint_during_the_wait_exits_0_and_logs_the_stop(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                sb = self.make({"ox70svc_logging": 1})
                sb.start(BINARY)
                self.assertTrue(wait_until(lambda: "Verb service starting" in sb.log(), timeout=30))
                started = time.time()
                self.assertEqual(0, sb.stop(sig))
                self.assertLess(time.time() - started, 5)
                log = sb.log()
                self.assertTrue(log.endswith("Verb service stopping\r\n"), log[-200:])
                os.remove(sb.log_file)

    def test_systemd_notifications(self):
        sb = self.make({"ox70svc_logging": 1})
        sock_path = os.path.join(self.tmp.name, "notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        sock.settimeout(30)
        self.addCleanup(sock.close)
        sb.start(BINARY, {"NOTIFY_SOCKET": sock_path})
        messages = []
        while not any("READY=1" in m for m in messages):
            messages.append(sock.recv(4096).decode())
        sb.proc.send_signal(signal.SIGTERM)
        while not any("STOPPING=1" in m for m in messages):
            messages.append(sock.recv(4096).decode())
        self.assertEqual(0, sb.proc.wait(timeout=30))

    def test_missing_secrets_file_is_a_clear_start_error(self):
        sb = self.make()
        os.remove(sb.secrets)
        proc = sb.start(BINARY, stderr=subprocess.PIPE, text=True)
        _, err = proc.communicate(timeout=30)
        self.assertNotEqual(0, proc.returncode)
        self.assertIn(sb.secrets, err)

    def test_a_journal_that_is_a_symbolic_link_is_refused_and_the_verb_waits(self):
        sb = self.make({"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
        guid = "link0000-0000-4000-8000-000000000001"
        path = sb.add_dataset("Linked", guid)
        # A file outside the dataset folder, ending like a torn journal entry.
        outside = os.path.join(self.tmp.name, "outside.txt")
        with open(outside, "w") as f:
            f.write("keep me\nno line end")
        journal = os.path.join(path, "applied-verbs.journal")
        os.symlink(outside, journal)
        sb.add_verbs(guid, [{"id": "link0001", "text": verb_text(1)}])
        sb.start(BINARY)
        refusal = "journal %s is a symbolic link" % journal
        self.assertTrue(wait_until(lambda: refusal in sb.log(), timeout=60), sb.log())
        with open(outside) as f:
            self.assertEqual("keep me\nno line end", f.read())
        self.assertEqual([("link0001",)], sb.query(
            "SELECT VerbId FROM VerbsPending WHERE ReplayAttempts = 0"))
        # Once the link is gone the waiting verb is applied.
        os.remove(journal)
        self.assertTrue(wait_until(lambda: len(sb.journal(path)) == 1, timeout=60), sb.log())
        self.assertEqual(0, sb.stop())
        with open(outside) as f:
            self.assertEqual("keep me\nno line end", f.read())


if __name__ == "__main__":
    unittest.main()
