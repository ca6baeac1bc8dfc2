"""Verb feed of a dataset: pages of encrypted verbs after a sync state, and processed reports.

State:
    "verbs":          {dataset uuid: [verb, ...]} the feed, oldest first. A verb is either
                      {"text": plain verb JSON text, "verb": name, "mimeType": type,
                       "properties": {...}, "password": optional override}
                      which is served encrypted (see verb_crypto.py; "MD5" is added to the
                      properties), or {"raw": instruction object} served exactly as given.
    "verb_passwords": {dataset uuid: the dataset's verb password}
    "verb_page_size": verbs per page (default 2)
    "verb_status":    status of a page answer: 200 (default), 201 or 202
    "processed_status": status of a processed report (default 204)
    "processed":      {dataset uuid: [report body, ...]} every processed report received
    "served":         {dataset uuid: [{"syncState": after the page, "instructions":
                       [{"MD5": text, "cipher_hex": hex of the cipher bytes}, ...]}, ...]}
                      what each page carried, so tests can compare bytes
Sync state: the decimal count of verbs already delivered ("" = 0).
Routes (all need "Kumulo-ClientId", else 400 "Invalid Request"):
    POST /api/quorum/<ds>/verbs/$service/get        body "syncState", "lockId". The lock must be
         the dataset's lock held by this client (else 404 "InvalidLockId"); a sync state that is
         not a count gives 400 "InvalidSyncState". Answers the next page; past the end a payload
         with no instructions and the same sync state.
    POST /api/quorum/<ds>/verbs/$service/processed  body "syncState", "scope", "lockId"; recorded;
         "processed_status"; 403 when the lock is not this client's lock on the dataset.
"""

import os
import sys

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import verb_crypto  # noqa: E402


def reset(state):
    state["verbs"] = {}
    state["verb_passwords"] = {}
    state["verb_page_size"] = 2
    state["verb_status"] = 200
    state["processed_status"] = 204
    state["processed"] = {}
    state["served"] = {}


def holds_lock(req, dataset, lock_id):
    held = req.app.state.get("locks", {}).get(dataset)
    return bool(held) and held["$uuid"] == lock_id and held["clientId"] == common.client_id(req)


def serve(state, dataset, verb):
    if "raw" in verb:
        return verb["raw"], None
    password = verb.get("password", state["verb_passwords"].get(dataset, ""))
    return verb_crypto.build_instruction(password, verb.get("text", ""), verb.get("verb", ""),
                                         verb.get("mimeType", "application/json"),
                                         verb.get("properties"))


def get_page(req):
    if common.client_id(req) is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    dataset = req.match.group(1)
    body = req.json()
    if not isinstance(body, dict):
        return diagnoses(400, "Body must be a JSON object", "Invalid Request")
    if not holds_lock(req, dataset, body.get("lockId")):
        return diagnoses(404, "The lock is not held", "InvalidLockId")
    sync = body.get("syncState", "")
    if sync == "":
        sync = "0"
    if not isinstance(sync, str) or not sync.isdigit():
        return diagnoses(400, "Unknown sync state", "InvalidSyncState")
    state = req.app.state
    start = int(sync)
    feed = state["verbs"].get(dataset, [])
    page = feed[start:start + max(1, int(state.get("verb_page_size", 2)))]
    instructions, served = [], []
    for verb in page:
        instruction, cipher = serve(state, dataset, verb)
        instructions.append(instruction)
        if cipher is not None:
            served.append({"MD5": instruction["$properties"]["MD5"], "cipher_hex": cipher.hex()})
    after = str(start + len(page))
    if page:
        state["served"].setdefault(dataset, []).append({"syncState": after,
                                                        "instructions": served})
    payload = {
        "$uuid": common.new_uuid(),
        "$syncState": after,
        "scope": "/$verb",
        "lockId": body.get("lockId"),
        "instructions": instructions,
        "CompletionUrl": "",
        "CancellationUrl": "",
        "size": len(instructions),
        "type": 0,
    }
    return Response(int(state.get("verb_status", 200)), payload)


def processed(req):
    if common.client_id(req) is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    dataset = req.match.group(1)
    body = req.json()
    if not isinstance(body, dict) or not holds_lock(req, dataset, body.get("lockId")):
        return Response(403)
    state = req.app.state
    state["processed"].setdefault(dataset, []).append(body)
    return Response(int(state.get("processed_status", 204)))


def register(app):
    app.on_reset(reset)
    app.route("POST", r"/api/quorum/([^/]+)/verbs/\$service/get", get_page)
    app.route("POST", r"/api/quorum/([^/]+)/verbs/\$service/processed", processed)
