"""End-to-end tests: a misconfigured installation (store, registry file, service configuration)
is named on standard error and in the log at start, and the service runs on."""

import os
import signal
import unittest

import sandbox
from sandbox import wait_until

PREFIX = "Oxlo 70 Ledger Verb Service: "
REGISTRY_CAP = 4 * 1024 * 1024


class ConfigTest(sandbox.SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.make_sandbox()
        self.err_path = os.path.join(self.tmp.name, "stderr.txt")

    def start(self):
        with open(self.err_path, "w") as err:
            self.sb.start(self.binary, stderr=err)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def started(self):
        return wait_until(lambda: "Verb service starting" in self.sb.log(), timeout=30)

    def assert_reported(self, text, in_log=True):
        """`text` shows on standard error as one line of its own, and in the log when asked."""
        self.assertTrue(wait_until(lambda: text in self.stderr(), timeout=30),
                        "not on standard error: %r\nstderr:\n%s" % (text, self.stderr()))
        lines = [l for l in self.stderr().splitlines() if text in l]
        self.assertTrue(lines[0].startswith(PREFIX), lines[0])
        if in_log:
            self.assertTrue(wait_until(lambda: text in self.sb.log(), timeout=30),
                            "not in the log: %r\nlog:\n%s" % (text, self.sb.log()))

    def stop_cleanly(self):
        """The service ran on despite the fault: it still stops cleanly on request."""
        self.assertIsNone(self.sb.proc.poll(), "the service ended:\n" + self.stderr())
        self.assertEqual(0, self.sb.stop(signal.SIGTERM))

    # --- the store ---
    def test_store_that_is_not_a_database(self):
        with open(self.sb.db_path, "wb") as f:
            f.write(b"These are notes, not a database.\n" * 200)
        self.start()
        self.assertTrue(self.started(), self.stderr())
        self.assert_reported('store "%s" is not an SQLite database' % self.sb.db_path)
        self.stop_cleanly()

    def test_store_without_a_table_runs_on_and_uses_it_once_created(self):
        self.sb.query("DROP TABLE VerbsPending")
        self.start()
        self.assertTrue(self.started(), self.stderr())
        self.assert_reported('store "%s" lacks the table VerbsPending that the service uses'
                             % self.sb.db_path)
        # The desktop product creates the table later: the service uses it from then on.
        with sandbox.sqlite3.connect(self.sb.db_path) as db:
            db.executescript(sandbox.SCHEMA)
        guid = "6f1c2b4e-0000-4000-8000-0000000000c1"
        path = self.sb.add_dataset("Alpha", guid)
        self.sb.add_verbs(guid, [{"id": "c1-0001", "text": '{"Number":1}'}])
        self.assertTrue(wait_until(lambda: self.sb.journal(path), timeout=60),
                        "verb not applied once the table existed; log:\n" + self.sb.log())
        self.stop_cleanly()

    def test_a_dataset_whose_folder_is_missing_is_named_when_its_row_is_deleted(self):
        kept = self.sb.add_dataset("Kept", "6f1c2b4e-0000-4000-8000-0000000000c4")
        gone = self.sb.add_dataset("Not mounted", "6f1c2b4e-0000-4000-8000-0000000000c5",
                                   create_folder=False)
        self.start()
        self.assertTrue(self.started(), self.stderr())
        self.assert_reported('the dataset folder "%s" does not exist: its row was deleted' % gone)
        self.assertEqual([(kept,)], self.sb.query("SELECT Path FROM Datasets"))
        self.assertNotIn(kept, self.stderr())
        self.stop_cleanly()

    # --- the service configuration ---
    def test_unusable_server_url(self):
        config = os.path.join(self.sb.etc, "Oxlo.Kumulo.Service.config")
        with open(config, "w") as f:
            f.write('<?xml version="1.0"?>\n<kumuloConfig mode="local"><servers>'
                    '<server name="local" url="htps//%s" ahapi="ftp://127.0.0.1/ahapi"/>'
                    '</servers></kumuloConfig>\n' % "bad host")
        self.start()
        self.assertTrue(self.started(), self.stderr())
        self.assert_reported('service configuration "%s": the service URL "htps//bad host" is '
                             'not a valid URL' % config)
        self.assert_reported('the management URL ("ahapi") "ftp://127.0.0.1/ahapi" has the '
                             'scheme "ftp"')
        self.stop_cleanly()

    def test_service_configuration_that_is_not_xml(self):
        config = os.path.join(self.sb.etc, "Oxlo.Kumulo.Service.config")
        with open(config, "w") as f:
            f.write('<kumuloConfig mode="local"><servers>')
        self.start()
        self.assertTrue(self.started(), self.stderr())
        self.assert_reported('service configuration "%s" cannot be used (' % config)
        self.assert_reported('the default server https://')
        self.stop_cleanly()

    # --- the registry file ---
    def test_unusable_registry_files(self):
        """Each unusable file is named at start; the log stays closed, since the switches that open
        it live in that file, so standard error (the journal) carries the message."""
        header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n"
        values = '"ox70svc_logging"=dword:00000001\r\n'
        utf16 = (header + values).encode("utf-16-le")  # no byte-order mark
        oversized = (header + values + ";" * REGISTRY_CAP).encode()
        cases = [
            ("binary", b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 4, "holds binary data"),
            ("utf-16 without mark", utf16, "holds UTF-16 text without a byte-order mark"),
            ("folder", None, "is a folder, not a file"),
            ("oversized", oversized, "is larger than %d bytes" % REGISTRY_CAP),
        ]
        for label, content, cause in cases:
            with self.subTest(label):
                if os.path.isfile(self.sb.registry_file):
                    os.remove(self.sb.registry_file)
                if content is None:
                    os.mkdir(self.sb.registry_file)
                else:
                    with open(self.sb.registry_file, "wb") as f:
                        f.write(content)
                self.start()
                self.assert_reported('registry file "%s" %s' % (self.sb.registry_file, cause),
                                     in_log=False)
                self.assertIn("every setting in it counts as absent", self.stderr())
                self.stop_cleanly()
                if content is None:
                    os.rmdir(self.sb.registry_file)

    def test_registry_value_that_cannot_be_read_is_named_in_the_log_too(self):
        with open(self.sb.registry_file, "a") as f:
            f.write('"ox70svc_verb_interval"=dword:twenty\r\n')
        self.start()
        self.assertTrue(self.started(), self.stderr())
        self.assert_reported('registry file "%s": the value "ox70svc_verb_interval" under '
                             '[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70] cannot be read: '
                             'dword:twenty' % self.sb.registry_file)
        self.stop_cleanly()

    def test_registry_file_broken_while_running_is_named_in_the_log(self):
        self.start()
        self.assertTrue(self.started(), self.stderr())
        os.remove(self.sb.registry_file)
        os.mkdir(self.sb.registry_file)
        # A new dataset's cloud lock reads its settings from the registry file.
        guid = "6f1c2b4e-0000-4000-8000-0000000000c2"
        self.sb.add_dataset("Beta", guid)
        self.assert_reported('registry file "%s" is a folder, not a file' % self.sb.registry_file)
        self.stop_cleanly()


    # --- the log ---
    def test_verb_id_with_a_line_break_cannot_forge_a_log_line(self):
        guid = "6f1c2b4e-0000-4000-8000-0000000000c3"
        self.sb.add_dataset("Gamma", guid, password="gamma-pass")
        forged = "16/12/2026 10:00:00.000, tid: 1, Verb service stopping"
        self.sb.add_verbs(guid, [{"id": "v1\r\n" + forged, "text": '{"Number":1}',
                                  "password": "someone-else"}])
        self.start()
        self.assertTrue(wait_until(lambda: "Password validation failed" in self.sb.log(), timeout=60),
                        "log:\n" + self.sb.log())
        self.stop_cleanly()
        lines = self.sb.log().split("\r\n")
        self.assertEqual("", lines.pop(), "the log ends in CR LF")
        self.assertFalse([l for l in lines if "\r" in l or "\n" in l], "a bare line break")
        self.assertFalse([l for l in lines if l.startswith(forged)], "a forged line")
        failed = [l for l in lines if "Password validation failed" in l]
        self.assertEqual(1, len(failed))
        self.assertTrue(failed[0].endswith("v1\\r\\n" + forged), failed[0])


if __name__ == "__main__":
    unittest.main()
