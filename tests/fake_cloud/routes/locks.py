"""Lock resource of a dataset: acquire, refresh and release the lock on one scope.

State:
    "locks":   {dataset uuid: {"$uuid", "scope", "clientId", "expiry", "expired"}}: the lock
               held on each dataset; "expired": true marks it expired (a test sets it)
    "lock_heartbeat_ms":      heartbeatInterval sent with every lock (default 30000)
    "lock_release_requested": releaseLock value sent on refresh (default false; may also be a
                              text such as "none", sent as is)
    "lock_retry_ms":          retryInterval sent with a clash (default 5000)
Routes (all need "Kumulo-ClientId", else 400 "Invalid Request"):
    POST   /api/quorum/<ds>/locks/$service/create       body "scope", "$syncState",
           "ignoreExpired". 201 + lock when free, held by the same client, or expired and
           "ignoreExpired" true; otherwise 202 + clash ("$uuid", "userId", "clientTitle",
           "hasExpired", "retryInterval", "client" when the holder is a known client)
    POST   /api/quorum/<ds>/locks/<lock>/$service/refresh   200 + lock; 409 when another
           client holds it; 404 "InvalidLockId" when the dataset has no such lock
    DELETE /api/quorum/<ds>/locks/<lock>                 204; 404 "InvalidLockId" when unknown
"""

import datetime
import os
import sys

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def reset(state):
    state["locks"] = {}
    state["lock_heartbeat_ms"] = 30000
    state["lock_release_requested"] = False
    state["lock_retry_ms"] = 5000


def lock_answer(state, lock):
    expiry = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=5)
    return {
        "$uuid": lock["$uuid"],
        "scope": lock["scope"],
        "expiry": expiry.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "heartbeatInterval": state.get("lock_heartbeat_ms", 30000),
        "releaseLock": state.get("lock_release_requested", False),
    }


def acquire(req):
    client = common.client_id(req)
    if client is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    body = req.json()
    if not isinstance(body, dict) or not isinstance(body.get("scope"), str):
        return diagnoses(400, "Body must hold a scope", "Invalid Request")
    state = req.app.state
    dataset = req.match.group(1)
    held = state["locks"].get(dataset)
    if held and held["clientId"] != client:
        expired = bool(held.get("expired"))
        if not (expired and body.get("ignoreExpired") is True):
            holder = state.get("clients", {}).get(held["clientId"])
            clash = {
                "$uuid": held["$uuid"],
                "userId": "user-" + held["clientId"],
                "clientTitle": holder.get("$title", "") if holder else "",
                "hasExpired": expired,
                "retryInterval": state.get("lock_retry_ms", 5000),
            }
            if holder:
                clash["client"] = holder
            return Response(202, clash)
    lock = {"$uuid": common.new_uuid(), "scope": body["scope"], "clientId": client,
            "syncState": body.get("$syncState", ""), "expired": False}
    state["locks"][dataset] = lock
    return Response(201, lock_answer(state, lock))


def find_lock(req):
    held = req.app.state["locks"].get(req.match.group(1))
    if held is None or held["$uuid"] != req.match.group(2):
        return None, diagnoses(404, "Lock not found", "InvalidLockId")
    return held, None


def refresh(req):
    client = common.client_id(req)
    if client is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    held, error = find_lock(req)
    if error:
        return error
    if held["clientId"] != client:
        return Response(409)
    return Response(200, lock_answer(req.app.state, held))


def release(req):
    if common.client_id(req) is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    held, error = find_lock(req)
    if error:
        return error
    del req.app.state["locks"][req.match.group(1)]
    return Response(204)


def register(app):
    app.on_reset(reset)
    app.route("POST", r"/api/quorum/([^/]+)/locks/\$service/create", acquire)
    app.route("POST", r"/api/quorum/([^/]+)/locks/([^/]+)/\$service/refresh", refresh)
    app.route("DELETE", r"/api/quorum/([^/]+)/locks/([^/]+)", release)
