"""End-to-end: the dataset gates in /dev/shm as the desktop product sees them, across a logout (the
login manager removes the user's objects) and a clean stop."""

import fcntl
import json
import os
import struct
import time

import sandbox
from sandbox import wait_until


def verb_text(n):
    return json.dumps({"Table": "Invoice", "Number": n, "Amount": "%d.00" % (n * 10)})


def gate_word(data_path):
    """The gate's state word, or None when there is no object of the layout at its name."""
    try:
        with open(sandbox.gate_file(data_path), "rb") as f:
            data = f.read(8)
    except FileNotFoundError:
        return None
    if len(data) != 8:
        return None
    word, magic = struct.unpack("=II", data)
    return word if magic == sandbox.GATE_MARKER else None


def gate_closed(data_path):
    word = gate_word(data_path)
    return word is not None and not word & 1


class Desktop:
    """The desktop product's side of a gate: holds the object (a shared flock) and opens it."""

    def __init__(self, data_path, remake_closed=False):
        """Opens the gate's object; with remake_closed, stands in for a logout and the next login
        instead: the object is made again closed and put in the old one's place at once (so that
        the service cannot make it first), as the login manager removes it and the desktop product
        makes it again."""
        self.name = sandbox.gate_file(data_path)
        if not remake_closed:
            self.fd = os.open(self.name, os.O_RDWR | os.O_NOFOLLOW)
            fcntl.flock(self.fd, fcntl.LOCK_SH)
            return
        staging = self.name + ".new"
        self.fd = os.open(staging, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_SH)
        os.pwrite(self.fd, struct.pack("=II", 0, sandbox.GATE_MARKER), 0)
        os.rename(staging, self.name)

    def resume(self):
        (word,) = struct.unpack("=I", os.pread(self.fd, 4, 0))
        if not word & 1:
            os.pwrite(self.fd, struct.pack("=I", (word + 2) | 1), 0)

    def close(self):
        """Lets the object go; as its last holder it removes the name, as the desktop product does."""
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.stat(self.name).st_ino == os.fstat(self.fd).st_ino:
                os.unlink(self.name)
        except (BlockingIOError, FileNotFoundError):
            pass
        os.close(self.fd)


class GateTest(sandbox.SandboxTestCase):
    def test_a_clean_stop_leaves_no_gate_object(self):
        sb = self.make_sandbox()
        guids = ["gate0000-0000-4000-8000-00000000000%d" % i for i in (1, 2)]
        paths = [sb.add_dataset("Gate%d" % i, g) for i, g in enumerate(guids)]
        sb.add_verbs(guids[0], [{"id": "g-1", "text": verb_text(1)}])
        sb.start(self.binary)
        self.assertTrue(wait_until(lambda: sb.journal(paths[0]), timeout=60), sb.log())
        self.assertTrue(all(gate_word(p) is not None for p in paths), "the gates are in use")
        self.assertEqual(0, sb.stop())
        for p in paths:
            self.assertFalse(os.path.exists(sandbox.gate_file(p)), p)

    def test_a_paused_dataset_stays_paused_through_a_logout_and_the_desktop_resumes_it(self):
        sb = self.make_sandbox()
        guid = "gate0000-0000-4000-8000-000000000010"
        path = sb.add_dataset("Paused", guid, token=None)  # paused until the desktop acts
        sb.add_verbs(guid, [{"id": "p-1", "text": verb_text(1)}])
        sb.start(self.binary)
        self.assertTrue(wait_until(lambda: gate_closed(path), timeout=30), sb.log())
        first = os.stat(sandbox.gate_file(path)).st_ino

        os.unlink(sandbox.gate_file(path))  # the login manager, as the user's last session ends
        self.assertTrue(wait_until(lambda: gate_word(path) is not None, timeout=30),
                        "the service makes the gate again at its next test")
        self.assertNotEqual(first, os.stat(sandbox.gate_file(path)).st_ino)
        time.sleep(1)
        self.assertTrue(gate_closed(path), "still closed")
        self.assertEqual([], sb.journal(path))
        self.assertIn("AuthThreadEvent: the gate OIDPE%s was rejoined" % path, sb.log())

        # After the next login the desktop product signs the user in and opens the gate's name.
        sb.write_token(path, "tok")
        desktop = Desktop(path)
        self.addCleanup(desktop.close)
        desktop.resume()
        self.assertTrue(wait_until(lambda: sb.journal(path), timeout=60), sb.log())
        self.assertEqual(0, sb.stop())
        self.assertTrue(os.path.exists(sandbox.gate_file(path)),
                        "the desktop product still holds it: the stop leaves it")

    def test_a_gate_made_again_closed_at_a_login_is_reopened_once_the_cloud_answers(self):
        sb = self.make_sandbox()
        guid = "gate0000-0000-4000-8000-000000000020"
        path = sb.add_dataset("Remade", guid)
        sb.add_verbs(guid, [{"id": "m-1", "text": verb_text(1)}])
        sb.start(self.binary)
        self.assertTrue(wait_until(lambda: sb.journal(path), timeout=60), sb.log())

        # A logout and the next login: the desktop product makes the gate again closed and
        # resumes only the datasets it means to, not this one, which the service never paused.
        desktop = Desktop(path, remake_closed=True)
        self.addCleanup(desktop.close)
        self.assertTrue(wait_until(lambda: "ThreadEvent[%s] is paused." % path in sb.log(),
                                   timeout=60), sb.log()[-3000:])
        self.assertTrue(wait_until(lambda: "AuthThreadEvent::Resume, reason=20000" in sb.log(),
                                   timeout=30), sb.log()[-3000:])
        # The resume is logged just before the gate is opened.
        self.assertTrue(wait_until(lambda: not gate_closed(path), timeout=10),
                        "open for the desktop product too")
        sb.add_verbs(guid, [{"id": "m-2", "text": verb_text(2)}])
        self.assertTrue(wait_until(lambda: len(sb.journal(path)) == 2, timeout=60), sb.log()[-3000:])
        self.assertEqual(0, sb.stop())
