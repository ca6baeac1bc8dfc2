"""Clients resource: registration and fetch of a client record.

State:
    "clients":            {client uuid: client record}  (records as the service returns them)
    "client_daily_limit": true -> every registration is refused with 429
Routes:
    POST /api/quorum/clients          201 + the new record ("$uuid", "$title", "priorityLevel",
                                      "created", "updated", "operation", "$properties")
    GET  /api/quorum/clients/<id>     200 + the record; 404 "ClientNotFound" when unknown;
                                      400 "Invalid Request" when "Kumulo-ClientId" is missing
"""

import os
import sys

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402  (helpers of the sibling module common.py)


def reset(state):
    state["clients"] = {}
    state["client_daily_limit"] = False


def create_client(req):
    app = req.app
    if app.state.get("client_daily_limit"):
        return diagnoses(429, "Daily client registration limit reached", "TooManyClients")
    body = req.json()
    if not isinstance(body, dict):
        return diagnoses(400, "Body must be a JSON object", "Invalid Request")
    stamp = common.now_text()
    record = {
        "$uuid": common.new_uuid(),
        "$title": body.get("$title", ""),
        "priorityLevel": body.get("priorityLevel", 0),
        "created": stamp,
        "updated": stamp,
        "operation": "create",
        "$properties": body.get("$properties") or {},
    }
    app.state["clients"][record["$uuid"]] = record
    return Response(201, record)


def get_client(req):
    if common.client_id(req) is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    record = req.app.state["clients"].get(req.match.group(1))
    if record is None:
        return diagnoses(404, "Client not found", "ClientNotFound")
    return Response(200, record)


def register(app):
    app.on_reset(reset)
    app.route("POST", r"/api/quorum/clients", create_client)
    app.route("GET", r"/api/quorum/clients/([^/]+)", get_client)
