"""A complete, throw-away installation of the verb service for end-to-end runs and the demo.

Sandbox(root) lays out, under `root`:
    home/            OX70SVC_HOME: the store "Ox70Svc.sqlite3" with its four tables
    etc/             OX70SVC_SYSTEM_DIR: "Oxlo.Kumulo.Service.config" pointing at the fake cloud;
                     registry.reg (OX70SVC_REGISTRY_FILE); secrets.conf (OX70SVC_SECRETS_FILE)
    data/            XDG_DATA_HOME: the sign-in token folders with their token.json
    datasets/<name>/ the datasets' folders (the queue parser's journals land here)
    log/             OX70SVC_LOG_FILE's folder
and runs the fake cloud service (tests/fake_cloud/server.py) and the real `ox70svc` binary.

Stored passwords are encrypted here with python3-cryptography, as the accounting product does,
so the service's own crypto is checked against code that is not ours.
"""

import base64
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fake_cloud", "server.py")

# Values of the test installation's secrets file (not the product's).
PASS_PHRASE = "12345,6"
INIT_VECTOR = "1234567890123456"
CREDENTIAL = "TestCredential0123456789abcdefAB"
SCOPE = "ledger.sync"

# The store's tables, as the C++ tests make them too.
with open(os.path.join(HERE, "..", "support", "store_schema.sql")) as _schema:
    SCHEMA = _schema.read()


def encrypt_stored_password(plain):
    """A password as the product stores it: AES-128-CBC under MD5 of the service pass phrase."""
    key = hashlib.md5(PASS_PHRASE.encode()).digest()
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(INIT_VECTOR.encode())).encryptor()
    return enc.update(data) + enc.finalize()


# The marker in the gate object's second 32-bit word (the first is the state: bit 0 open).
GATE_MARKER = 0x4F584557


def gate_file(data_path):
    """The dataset gate's object under /dev/shm: "OIDPE" + the data path with ':' and '\\' made
    '_', escaped into a shared-memory name ('%' -> "%25", '/' -> "%2F")."""
    name = "OIDPE" + data_path.replace(":", "_").replace("\\", "_")
    return "/dev/shm/" + name.replace("%", "%25").replace("/", "%2F")


def token_folder_name(data_path):
    return "".join("_" if c in "/:\\" else c for c in data_path)


class FakeCloud:
    """The fake cloud service as a child process, driven through its control channel."""

    def __init__(self, workdir):
        os.makedirs(workdir, exist_ok=True)
        self.workdir = workdir
        # The server runs until its standard input closes, so it never outlives this process.
        self.proc = subprocess.Popen([sys.executable, SERVER, "--dir", workdir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "READY":
            self.proc.kill()
            raise RuntimeError("fake cloud did not start: %r" % line)
        self.port, self.control_port = int(line[1]), int(line[2])
        self.cert = os.path.join(workdir, "cert.pem")

    @property
    def base_url(self):
        return "https://127.0.0.1:%d" % self.port

    def _control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                     data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.read()

    def set_state(self, members):
        self._control("POST", "/state", members)

    def state(self):
        return json.loads(self._control("GET", "/state"))

    def script(self, **answer):
        self._control("POST", "/script", answer)

    def requests(self):
        """Received requests as dicts: method, path, headers (list of pairs), body (bytes)."""
        out, cur = [], None
        for line in self._control("GET", "/requests").decode().splitlines():
            if line.startswith("REQUEST "):
                _, method, path = line.split(" ", 2)
                cur = {"method": method, "path": path, "headers": [], "body": b""}
            elif line.startswith("HEADER ") and cur is not None:
                name, _, value = line[len("HEADER "):].partition(": ")
                cur["headers"].append((name, value))
            elif line.startswith("BODY ") and cur is not None:
                cur["body"] = base64.b64decode(line[len("BODY "):])
            elif line == "END" and cur is not None:
                out.append(cur)
                cur = None
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Sandbox:
    def __init__(self, root, cloud, registry=None):
        self.root = root
        self.cloud = cloud
        self.home = os.path.join(root, "home")
        self.etc = os.path.join(root, "etc")
        self.data = os.path.join(root, "data")
        self.datasets_dir = os.path.join(root, "datasets")
        self.log_file = os.path.join(root, "log", "ZWSDK Verb Log.txt")
        for d in (self.home, self.etc, self.data, self.datasets_dir, os.path.dirname(self.log_file)):
            os.makedirs(d, exist_ok=True)
        self.db_path = os.path.join(self.home, "Ox70Svc.sqlite3")
        with sqlite3.connect(self.db_path) as db:
            db.executescript(SCHEMA)
        with open(os.path.join(self.etc, "Oxlo.Kumulo.Service.config"), "w") as f:
            f.write('<?xml version="1.0"?>\n<kumuloConfig mode="local"><servers>'
                    '<server name="local" url="%s" ahapi="%s/ahapi"/></servers></kumuloConfig>\n'
                    % (cloud.base_url, cloud.base_url))
        self.secrets = os.path.join(self.etc, "secrets.conf")
        with open(self.secrets, "w") as f:
            f.write("# test installation\nservice_pass_phrase=%s\nservice_init_vector=%s\n"
                    "sign_in_credential=%s\ndefault_sign_in_scope=%s\n"
                    % (PASS_PHRASE, INIT_VECTOR, CREDENTIAL, SCOPE))
        os.chmod(self.secrets, 0o600)
        self.dataset_paths = []
        self.registry_file = os.path.join(self.etc, "registry.reg")
        self.write_registry(registry if registry is not None else
                            {"ox70svc_logging": 1, "ox70svc_verb_interval": 200})
        self.proc = None
        self.killed_before = False  # a run of this sandbox was ended by a signal

    def write_registry(self, values):
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]"]
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value))
            else:
                lines.append('"%s"="%s"' % (name, value))
        with open(self.registry_file, "w") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def add_dataset(self, name, guid, password="verb-password", client_id=None, token="tok",
                    create_folder=True, priority="5", parent=None):
        """A cloud-enabled dataset: its folder (in `parent`, by default datasets/), its row, its
        cloud record and its token file."""
        path = os.path.join(parent or self.datasets_dir, name)
        self.dataset_paths.append(path)
        if create_folder:
            os.makedirs(path, exist_ok=True)
        # The cloud record and the token file come first: a running service may pick the row up
        # at once, and a dataset met without its token file is paused until the desktop product
        # opens its gate.
        state = self.cloud.state()
        datasets = state.get("datasets", {})
        datasets[guid] = {"$uuid": guid, "$title": name}
        passwords = state.get("verb_passwords", {})
        passwords[guid] = password
        self.cloud.set_state({"datasets": datasets, "verb_passwords": passwords})
        if token is not None:
            self.write_token(path, token)
        with sqlite3.connect(self.db_path) as db:
            db.execute("INSERT INTO Datasets(DatasetName, Path, CloudEnabled, EncryptionPassword,"
                       " CloudGUID, CloudClientId, PriorityLevel) VALUES (?,?,1,?,?,?,?)",
                       (name, path, encrypt_stored_password(password), guid, client_id, priority))
        return path

    def write_token(self, data_path, token):
        folder = os.path.join(self.data, "Oxlo", "Zqb", "Ledger", "Quorate",
                              token_folder_name(data_path))
        os.makedirs(folder, mode=0o700, exist_ok=True)
        token_file = os.path.join(folder, "token.json")
        # Written whole and then renamed, as the desktop product does: a running service never
        # reads half a file.
        staging = token_file + ".new"
        fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"access_token": token, "expires_at": int(time.time()) + 86400,
                       "refresh_token": "refresh-" + token,
                       "token_endpoint": self.cloud.base_url + "/oauth/token"}, f)
        os.chmod(staging, 0o600)
        os.replace(staging, token_file)

    def add_verbs(self, guid, verbs):
        """Queues verbs on the dataset's feed: each a dict with "id" and "text" (JSON text)."""
        feed = self.cloud.state().get("verbs", {})
        queue = feed.setdefault(guid, [])
        for v in verbs:
            entry = {"text": v["text"], "verb": v.get("verb", "Update"),
                     "properties": {"SourceIdentifier": v["id"]}}
            for k in ("password", "raw"):
                if k in v:
                    entry[k] = v[k]
            queue.append(entry)
        self.cloud.set_state({"verbs": feed})

    def env(self):
        env = dict(os.environ)
        env.update({
            "OX70SVC_HOME": self.home,
            "OX70SVC_SYSTEM_DIR": self.etc,
            "OX70SVC_REGISTRY_FILE": self.registry_file,
            "OX70SVC_SECRETS_FILE": self.secrets,
            "OX70SVC_LOG_FILE": self.log_file,
            "XDG_DATA_HOME": self.data,
            "SSL_CERT_FILE": self.cloud.cert,
        })
        env.pop("NOTIFY_SOCKET", None)
        env.pop("SSL_CERT_DIR", None)
        return env

    def start(self, binary, extra_env=None, prefix=(), **popen):
        """Runs the service; `prefix` is a command that runs it in turn (it must exec it)."""
        env = self.env()
        env.update(extra_env or {})
        if self.proc is not None and self.proc.returncode is not None and self.proc.returncode < 0:
            self.killed_before = True  # its gates may stay, and a later run need not open them
        self.proc = subprocess.Popen(list(prefix) + [binary], env=env, **popen)
        return self.proc

    def close(self):
        """Kills the service if it still runs, and removes the gate objects that a killed service
        leaves behind, so that a test run leaves nothing in /dev/shm. A service that ended by itself
        (a clean stop, a start refusal) must have closed its gates: an object of this sandbox's left
        after it is removed too, and then raises AssertionError naming it, unless an earlier run of
        this sandbox was killed (the last run may have stopped before it opened those gates)."""
        ended_by_itself = not self.killed_before
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            ended_by_itself = False
        if self.proc is not None and self.proc.returncode < 0:
            ended_by_itself = False  # a signal ended it: its gates may stay
        left = []
        for name in sorted(set(self.gate_objects()) | {gate_file(p) for p in self.dataset_paths}):
            try:
                os.unlink(name)
                left.append(name)
            except FileNotFoundError:
                pass
        if ended_by_itself and left:
            raise AssertionError("the service left gate objects: %s" % ", ".join(left))

    def gate_objects(self):
        """The objects under /dev/shm of gates whose data path lies in this sandbox's root."""
        prefix = os.path.basename(gate_file(self.root + "/"))
        try:
            names = os.listdir("/dev/shm")
        except FileNotFoundError:
            return []
        return sorted("/dev/shm/" + n for n in names if n.startswith(prefix))

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends the stop signal, once the service takes it as a stop (a stop sent before that
        would end the process as the signal's default does), and returns the exit status."""
        if sig in (signal.SIGTERM, signal.SIGINT):
            wait_until(lambda: self.proc.poll() is not None or takes_stop(self.proc.pid),
                       timeout=timeout)
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    # --- reading results ---
    def query(self, sql, args=()):
        with sqlite3.connect(self.db_path, timeout=30) as db:
            return db.execute(sql, args).fetchall()

    def journal(self, data_path, name="applied-verbs.journal"):
        try:
            with open(os.path.join(data_path, name), encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def log(self):
        try:
            with open(self.log_file, encoding="latin-1", newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def takes_stop(pid):
    """Whether the service `pid` has blocked SIGTERM to wait for it: a stop sent from then on is
    a clean stop, not the default end of the process."""
    # The main thread blocks it before any other thread starts, and every thread inherits the
    # mask; while the main thread waits for it in sigwait, the kernel shows it unblocked there.
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if (line.startswith("SigBlk:")
                            and int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1))):
                        return True
    except OSError:
        pass
    return False


def wait_until(condition, timeout=60, interval=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    return condition()


class SandboxTestCase(unittest.TestCase):
    """A test case on a fresh sandbox: skipped unless OX70SVC_BINARY names the built program;
    self.binary, self.tmp (removed afterwards), self.cloud (stopped afterwards) and self.sb, made by
    make_sandbox, whose service is killed at the end if it still runs."""

    def setUp(self):
        self.binary = os.environ.get("OX70SVC_BINARY", "")
        if not self.binary or not os.path.exists(self.binary):
            self.skipTest("OX70SVC_BINARY not built")
        self.tmp = tempfile.TemporaryDirectory(prefix="ox70svc-e2e-")
        self.addCleanup(self.tmp.cleanup)
        self.cloud = FakeCloud(os.path.join(self.tmp.name, "cloud"))
        self.addCleanup(self.cloud.close)
        self.sb = None
        self.addCleanup(self._kill_service)

    def make_sandbox(self, registry=None):
        self.sb = Sandbox(os.path.join(self.tmp.name, "root"), self.cloud, registry)
        return self.sb

    def _kill_service(self):
        if self.sb is not None:
            self.sb.close()
