"""End-to-end: the real ox70svc binary refuses what would leak its token or let the service
inject headers: a plain-HTTP service URL, and a client id holding a line break."""

import base64
import json
import os
import socket
import threading
import time
import unittest

import sandbox
from sandbox import wait_until


class PlainListener:
    """A TCP listener on 127.0.0.1 that records every connection made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class UnsafeRequestsRefusedTest(sandbox.SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.make_sandbox()

    def test_a_plain_http_service_url_is_never_used(self):
        listener = PlainListener()
        self.addCleanup(listener.close)
        url = "http://127.0.0.1:%d" % listener.port
        with open(os.path.join(self.sb.etc, "Oxlo.Kumulo.Service.config"), "w") as f:
            f.write('<?xml version="1.0"?>\n<kumuloConfig mode="plain"><servers>'
                    '<server name="plain" url="%s" ahapi="%s/ahapi"/></servers></kumuloConfig>\n'
                    % (url, url))
        path = self.sb.add_dataset("Alpha", "6f1c2b4e-0000-4000-8000-0000000000a1",
                                   client_id="client-a1")
        self.sb.start(self.binary)
        refused = ('The service URL "%s" in the service configuration has the scheme "http": '
                   'it does not use https' % url)
        self.assertTrue(wait_until(lambda: refused in self.sb.log(), timeout=60),
                        "no refusal logged; log:\n" + self.sb.log())
        time.sleep(1)  # a few more cycles (the interval is 200 ms)
        if self.sb.proc.poll() is None:
            self.assertEqual(0, self.sb.stop())
        self.assertEqual(0, listener.connections, "the token would have travelled in clear")
        self.assertEqual([], self.cloud.requests())
        self.assertEqual([], self.sb.journal(path))

    def test_a_client_id_with_a_line_break_is_refused_and_never_stored(self):
        path = self.sb.add_dataset("Beta", "6f1c2b4e-0000-4000-8000-0000000000b2")
        self.cloud.script(method="POST", path="^/api/quorum/clients$", status=201, count=-1,
                          headers=[["Content-Type", "application/json"]],
                          body_b64=base64.b64encode(json.dumps(
                              {"$uuid": "c-1\r\nX-Injected: yes", "$title": "HOST"}).encode())
                          .decode())
        self.sb.start(self.binary)
        self.assertTrue(wait_until(
            lambda: len([r for r in self.cloud.requests() if r["method"] == "POST"]) >= 2,
            timeout=60), "no registration retried; log:\n" + self.sb.log())
        self.assertEqual(0, self.sb.stop())
        self.assertIn("ClientImpl::CreateClient, Error: Web Exception=20011", self.sb.log())
        self.assertEqual([(None,)], self.sb.query(
            "SELECT CloudClientId FROM Datasets WHERE Path = ?", (path,)))
        for request in self.cloud.requests():
            names = [name.lower() for name, _ in request["headers"]]
            self.assertNotIn("x-injected", names, request["path"])
            self.assertNotIn("X-Injected", "".join(v for _, v in request["headers"]))


if __name__ == "__main__":
    unittest.main()
