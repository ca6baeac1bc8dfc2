"""Helpers shared by the resource route modules (registers no route). The modules put this
folder on sys.path and "import common"."""

import datetime
import uuid


def new_uuid():
    return str(uuid.uuid4())


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def client_id(req):
    """The "Kumulo-ClientId" header, or None when the request has none."""
    value = req.headers.get("Kumulo-ClientId")
    return value if value else None
