"""End-to-end: the real ox70svc binary refuses to start, with a clear message and a non-zero exit
status, on a store that another process already serves and on secrets it cannot use safely."""

import os
import subprocess
import unittest

import sandbox
from sandbox import wait_until


class StartRefusalTest(sandbox.SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.make_sandbox()

    def refused_start(self):
        """Starts a process that must refuse to run; returns its standard error."""
        proc = subprocess.run([self.binary], env=self.sb.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertNotEqual(0, proc.returncode, proc.stderr)
        return proc.stderr

    def test_a_second_process_on_the_same_store_exits_non_zero_naming_the_store(self):
        guid = "one00000-0000-4000-8000-000000000001"
        path = self.sb.add_dataset("One", guid)
        self.sb.add_verbs(guid, [{"id": "one-1", "text": '{"n":1}'}])
        self.sb.start(self.binary)
        self.assertTrue(wait_until(lambda: self.sb.journal(path), timeout=60), self.sb.log())

        err = self.refused_start()
        self.assertIn(self.sb.db_path, err)
        self.assertIn("already running", err)

        # The first one is not disturbed, and after it ends the store can be served again.
        self.assertIsNone(self.sb.proc.poll())
        self.assertEqual(0, self.sb.stop())
        self.sb.start(self.binary)
        self.assertTrue(wait_until(lambda: self.sb.log().count("Verb service starting") == 2,
                                   timeout=30))
        self.assertEqual(0, self.sb.stop())
        self.assertEqual(1, len(self.sb.journal(path)))

    def test_a_short_init_vector_is_refused_at_start(self):
        with open(self.sb.secrets) as f:
            text = f.read()
        with open(self.sb.secrets, "w") as f:
            f.write(text.replace("service_init_vector=" + sandbox.INIT_VECTOR,
                                 "service_init_vector=" + sandbox.INIT_VECTOR[:15]))
        err = self.refused_start()
        self.assertIn(self.sb.secrets, err)
        self.assertIn("service_init_vector", err)
        self.assertNotIn(sandbox.INIT_VECTOR[:15], err)

    def test_the_shipped_example_secrets_file_is_refused_at_start(self):
        example = os.path.join(sandbox.HERE, "..", "..", "packaging", "secrets.conf.example")
        with open(example) as f:
            text = f.read()
        with open(self.sb.secrets, "w") as f:
            f.write(text)
        err = self.refused_start()
        self.assertIn(self.sb.secrets, err)
        self.assertIn("placeholder", err)
        self.assertIn("service_pass_phrase", err)

    def test_a_secrets_file_others_may_read_is_refused_at_start(self):
        for mode in (0o644, 0o660):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.sb.secrets, mode)
                err = self.refused_start()
                self.assertIn(self.sb.secrets, err)
                self.assertIn("chmod 600", err)
                self.assertNotIn(sandbox.PASS_PHRASE, err)


if __name__ == "__main__":
    unittest.main()
