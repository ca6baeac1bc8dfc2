"""End-to-end: the real ox70svc binary refuses to start, with a clear message and a non-zero exit
status, on a store that another process already serves and on secrets it cannot use safely."""

import os
import shutil
import subprocess
import unittest

import sandbox
from sandbox import wait_until


class StartRefusalTest(sandbox.SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.make_sandbox()

    def refused_start(self, extra_env=None):
        """Starts a process that must refuse to run; returns its standard error."""
        env = self.sb.env()
        env.update(extra_env or {})
        proc = subprocess.run([self.binary], env=env, stdout=subprocess.DEVNULL,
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

    def test_no_other_path_to_the_store_lets_a_second_process_run(self):
        """The store is held as a file, whatever name reaches it and whatever lies beside it."""
        guid = "two00000-0000-4000-8000-000000000002"
        path = self.sb.add_dataset("Two", guid)
        self.sb.add_verbs(guid, [{"id": "two-1", "text": '{"n":1}'}])
        self.sb.start(self.binary)
        self.assertTrue(wait_until(lambda: self.sb.journal(path), timeout=60), self.sb.log())

        linked_home = os.path.join(self.tmp.name, "linked-home")
        os.symlink(self.sb.home, linked_home)
        other_home = os.path.join(self.tmp.name, "other-home")
        os.mkdir(other_home)
        os.symlink(self.sb.db_path, os.path.join(other_home, "Ox70Svc.sqlite3"))
        lock_file = self.sb.db_path + ".lock"
        for name, home in (("home reached through a symbolic link", linked_home),
                           ("another home with a symbolic link to the store", other_home),
                           ("lock file beside the store removed", self.sb.home),
                           ("lock file beside the store replaced", self.sb.home)):
            with self.subTest(name):
                if "removed" in name and os.path.exists(lock_file):
                    os.remove(lock_file)
                if "replaced" in name:
                    with open(lock_file + ".new", "w"):
                        pass
                    os.replace(lock_file + ".new", lock_file)
                err = self.refused_start({"OX70SVC_HOME": home})
                self.assertIn("already running", err)
        self.assertIsNone(self.sb.proc.poll())
        self.assertEqual(0, self.sb.stop())
        self.assertEqual(1, len(self.sb.journal(path)))

    def test_a_store_replaced_by_a_new_file_lets_no_second_process_run(self):
        """A backup put back by renaming it over the store gives the store's name to a new file
        while the first process still runs; a second process must not start on it."""
        guid = "rep00000-0000-4000-8000-000000000003"
        path = self.sb.add_dataset("Replaced", guid)
        self.sb.add_verbs(guid, [{"id": "rep-1", "text": '{"n":1}'}])
        self.sb.start(self.binary)
        self.assertTrue(wait_until(lambda: self.sb.journal(path), timeout=60), self.sb.log())

        copy = self.sb.db_path + ".restored"
        shutil.copyfile(self.sb.db_path, copy)
        os.replace(copy, self.sb.db_path)
        err = self.refused_start()
        self.assertIn(self.sb.db_path, err)
        self.assertIn("already running", err)
        self.assertIsNone(self.sb.proc.poll())
        self.assertEqual(0, self.sb.stop())
        self.assertEqual(1, len(self.sb.journal(path)))

    def test_a_store_that_is_a_fifo_is_named_and_hangs_nothing(self):
        os.remove(self.sb.db_path)
        os.mkfifo(self.sb.db_path)
        err = self.refused_start()
        self.assertIn(self.sb.db_path, err)
        self.assertIn("not a regular file", err)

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


    def test_a_fifo_in_place_of_a_settings_file_is_named_and_hangs_nothing(self):
        # The secrets file: the start is refused (refused_start gives it 30 s).
        with open(self.sb.secrets) as f:
            secrets = f.read()
        os.remove(self.sb.secrets)
        os.mkfifo(self.sb.secrets, 0o600)
        err = self.refused_start()
        self.assertIn(self.sb.secrets, err)
        self.assertIn("not a regular file (a FIFO)", err)

        # The service configuration: named, and the service runs on with the default server.
        os.remove(self.sb.secrets)
        with open(self.sb.secrets, "w") as f:
            f.write(secrets)
        os.chmod(self.sb.secrets, 0o600)
        config = os.path.join(self.sb.etc, "Oxlo.Kumulo.Service.config")
        os.remove(config)
        os.mkfifo(config, 0o644)
        stderr_path = os.path.join(self.tmp.name, "stderr.txt")
        with open(stderr_path, "w") as err_file:
            self.sb.start(self.binary, stdout=subprocess.DEVNULL, stderr=err_file)
            self.assertTrue(wait_until(lambda: "Verb service starting" in self.sb.log(), timeout=30),
                            self.sb.log())
            self.assertEqual(0, self.sb.stop())
        with open(stderr_path) as f:
            err = f.read()
        self.assertIn('service configuration "%s" cannot be used (not a regular file (a FIFO))'
                      % config, err)

if __name__ == "__main__":
    unittest.main()
