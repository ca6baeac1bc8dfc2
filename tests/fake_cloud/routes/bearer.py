"""Bearer tokens that the cloud refuses although they have not expired (a test sets them).

State:
    "refused_tokens": [access token, ...]: a request whose "Authorization" is "Bearer <token>"
                      for one of these is answered 401 before any route sees it
Routes:
    * <any path>      401 for a refused token; otherwise not handled (the next route answers)
"""


def reset(state):
    state["refused_tokens"] = []


def refuse(req):
    authorization = req.headers.get("Authorization") or ""
    if not authorization.startswith("Bearer "):
        return None
    if authorization[len("Bearer "):] in req.app.state.get("refused_tokens", []):
        return Response(401, {"error": "invalid_token"})
    return None


def register(app):
    app.on_reset(reset)
    app.route("*", r".*", refuse)
