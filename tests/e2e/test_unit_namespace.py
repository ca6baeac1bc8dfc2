"""End-to-end: a dataset folder under /var/tmp, seen as the shipped unit lets the service see it.

Where the unit would give the service a private /var/tmp, the service runs here in a mount
namespace with an empty /var/tmp of its own, as systemd would run it; where it does not, the
service sees the host's /var/tmp. Either way the dataset must keep its row and get its verbs."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import sandbox
from sandbox import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
import unit_view  # noqa: E402

UNIT = os.path.join(HERE, "..", "..", "packaging", "ox70svc.service")
# Runs the program given as $0 with an empty /var/tmp of its own, as a private /var/tmp would.
PRIVATE_VAR_TMP = ("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                   'mount -t tmpfs -o mode=1777 ox70svc-private /var/tmp && exec "$0"')


class UnitNamespaceTest(sandbox.SandboxTestCase):
    def test_a_dataset_folder_under_var_tmp_keeps_its_row_and_gets_its_verbs(self):
        with open(UNIT) as f:
            unit = f.read()
        prefix = ()
        if unit_view.hides(unit, "/var/tmp"):
            if os.path.realpath(self.tmp.name).startswith("/var/tmp/"):
                self.skipTest("the sandbox itself lies under /var/tmp")
            if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
                self.skipTest("no mount namespace can be made here")
            prefix = PRIVATE_VAR_TMP
        parent = tempfile.mkdtemp(prefix="ox70svc-e2e-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, parent, True)

        sb = self.make_sandbox()
        guid = "vartmp00-0000-4000-8000-000000000001"
        path = sb.add_dataset("VarTmp", guid, parent=parent)
        sb.add_verbs(guid, [{"id": "vt-1", "text": json.dumps({"Table": "Invoice", "Number": 1})}])
        sb.start(self.binary, prefix=prefix)
        applied = wait_until(lambda: sb.journal(path), timeout=60)
        self.assertEqual(0, sb.stop())
        self.assertTrue(applied, "the verb was not applied; log:\n" + sb.log())
        rows = sb.query("SELECT CloudGUID, CloudClientId, EncryptionPassword FROM Datasets"
                        " WHERE Path = ?", (path,))
        self.assertEqual(1, len(rows), "the dataset's row is gone; log:\n" + sb.log())
        self.assertEqual(guid, rows[0][0])
        self.assertTrue(rows[0][1])
        self.assertTrue(rows[0][2])
