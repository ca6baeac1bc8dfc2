"""Datasets resource of the management area (below MANAGEMENT_PREFIX, "/ahapi").

State:
    "datasets":       {dataset uuid: dataset record as the service returns it}; a test adds the
                      datasets it needs (missing "$uuid" is filled in from the key)
Routes:
    GET /ahapi/api/adminHub/datasets/<id>   200 + the record; 404 "DatasetNotFound" when unknown;
                                            400 "Invalid Request" without "Kumulo-ClientId"
"""

import os
import sys

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def reset(state):
    state["datasets"] = {}


def get_dataset(req):
    if common.client_id(req) is None:
        return diagnoses(400, "Kumulo-ClientId header is missing", "Invalid Request")
    dataset_id = req.match.group(1)
    record = req.app.state["datasets"].get(dataset_id)
    if record is None:
        return diagnoses(404, "Dataset not found", "DatasetNotFound")
    record = dict(record)
    record.setdefault("$uuid", dataset_id)
    return Response(200, record)


def register(app):
    app.on_reset(reset)
    app.route("GET", MANAGEMENT_PREFIX + r"/api/adminHub/datasets/([^/]+)", get_dataset)
