"""OAuth 2.0 token endpoint of the identity service: the refresh-token grant only.

State:
    "oauth": {
        "client_id":      the only client id accepted ("70LEDGVault")
        "client_secret":  the only client secret accepted; null accepts any
        "refresh_tokens": {refresh token: {"access_token": ..., "expires_in": seconds,
                                           "refresh_token": next refresh token or null}}
                          a refresh token is used up by a successful grant
        "grants":         every grant request received, as a dict of its form fields
    }
Routes:
    POST /oauth/token   form body (application/x-www-form-urlencoded):
                        grant_type=refresh_token, refresh_token, client_id, client_secret, scope
                        200 {"access_token", "token_type": "Bearer", "expires_in"
                             [, "refresh_token"]} for a known refresh token;
                        400 {"error": "invalid_grant"} for an unknown or used one;
                        400 {"error": "unsupported_grant_type"} for another grant type;
                        401 {"error": "invalid_client"} for a wrong client id or secret
"""

import urllib.parse


def reset(state):
    state["oauth"] = {
        "client_id": "70LEDGVault",
        "client_secret": None,
        "refresh_tokens": {},
        "grants": [],
    }


def token(req):
    oauth = req.app.state["oauth"]
    content_type = (req.headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if content_type != "application/x-www-form-urlencoded":
        return Response(400, {"error": "invalid_request"})
    fields = dict(urllib.parse.parse_qsl(req.body.decode("utf-8"), keep_blank_values=True))
    oauth["grants"].append(fields)
    if fields.get("client_id") != oauth.get("client_id") or (
            oauth.get("client_secret") is not None
            and fields.get("client_secret") != oauth["client_secret"]):
        return Response(401, {"error": "invalid_client"})
    if fields.get("grant_type") != "refresh_token":
        return Response(400, {"error": "unsupported_grant_type"})
    issued = oauth["refresh_tokens"].pop(fields.get("refresh_token", ""), None)
    if issued is None:
        return Response(400, {"error": "invalid_grant"})
    answer = {
        "access_token": issued["access_token"],
        "token_type": "Bearer",
        "expires_in": issued.get("expires_in", 3600),
    }
    if issued.get("refresh_token"):
        answer["refresh_token"] = issued["refresh_token"]
    return Response(200, answer, [("Cache-Control", "no-store")])


def register(app):
    app.on_reset(reset)
    app.route("POST", r"/oauth/token", token)
