"""The bridge protocol as this add-in speaks it: the tool list, the hello,
reading one request as the helper does (version, tool, schema), and the
replies, each one compact JSON line."""
import json
import re

from . import VERSION
from . import schema

TOOLS = (
    "create_level", "create_wall", "add_opening", "create_room", "add_dimension", "list_entities",
    "get_geometry_summary", "undo", "export", "create_roof", "create_stair", "create_slab", "place_component",
    "finish_model", "apply_material", "create_layer", "draw_polyline", "draw_circle", "add_text", "add_hatch",
    "query_drawing", "modify_entities", "delete_entities", "render_scenes", "takeoff", "classify",
    "create_column", "create_beam", "create_footing")
# Tools an older helper does not know: its hello refuses them.
NEWER = (
    "place_component", "finish_model", "apply_material", "render_scenes", "takeoff", "classify",
    "create_column", "create_beam", "create_footing", "create_layer", "draw_polyline", "draw_circle",
    "add_text", "add_hatch", "query_drawing", "modify_entities", "delete_entities")
# What this version of the add-on runs, and why it leaves the others.
NOT_YET = "not in this version of the add-on"
LEFT_OUT = {}
RUNS = tuple(t for t in TOOLS if t not in LEFT_OUT)
# The hub's line limit.
MAX_LINE = 2 * 1024 * 1024
_ID = re.compile(r"\A[A-Za-z0-9_-]{1,64}\Z")


class Failure(Exception):
    """A failure that a tool raises on purpose: it becomes its failure reply."""

    def __init__(self, code, message, details=None):
        Exception.__init__(self, message)
        self.code = code
        self.message = message
        self.details = details


def capabilities(withheld=()):
    caps = {}
    for t in TOOLS:
        if t in withheld:
            continue
        caps[t] = {"supported": True} if t in RUNS else {"supported": False, "note": LEFT_OUT[t]}
    return caps


def hello(app, app_version, withheld=()):
    return {"type": "hello", "v": 1, "app": app, "platform": "windows", "appVersion": app_version,
            "bridgeVersion": VERSION, "capabilities": capabilities(withheld)}


def reply_id(value):
    return value if isinstance(value, str) and _ID.match(value) else "unknown"


def failure(req_id, tool, code, message, details=None):
    err = {"code": code, "message": str(message)[:2000]}
    if details:
        err["details"] = details
    out = {"v": 1, "id": reply_id(req_id), "ok": False, "error": err}
    if tool in TOOLS:
        out["tool"] = tool
    return out


def success(req_id, tool, result, summary=None):
    out = {"v": 1, "id": req_id, "ok": True, "tool": tool, "result": result}
    if summary is not None:
        out["summary"] = summary
    return out


def read_request(value, schema_doc):
    """Reads one request as the helper does: (request, None) or (None,
    failure reply)."""
    if not isinstance(value, dict):
        return None, failure(None, None, "invalid_request", "message must be a JSON object")
    req_id = value.get("id")
    tool = value.get("tool")
    v = value.get("v")
    if isinstance(v, bool) or not isinstance(v, (int, float)) or v != 1:
        return None, failure(req_id, tool, "unsupported_version", "protocol version is not supported", {"supported": 1})
    if tool not in TOOLS:
        return None, failure(req_id, tool, "unsupported_tool", "unknown tool")
    breach = schema.check(value, schema_doc["request"])
    if breach:
        code = "invalid_args" if len(breach.path) >= 4 and breach.path.startswith("args") else "invalid_request"
        return None, failure(req_id, tool, code, breach.text())
    return value, None


def _refuse(text):
    raise ValueError(text)


def parse(line):
    try:
        return json.loads(line, parse_constant=_refuse), None
    except (ValueError, RecursionError):
        return None, failure(None, None, "invalid_request", "message is not valid JSON")


def encode(value):
    """One compact line; None when the value cannot be written as JSON."""
    try:
        return json.dumps(value, separators=(",", ":"), ensure_ascii=True, allow_nan=False)
    except (TypeError, ValueError, RecursionError):
        return None


def reply_line(reply, requests):
    """The line for a reply (or a batch's replies): always one, even when
    the answer itself cannot be written."""
    line = encode(reply)
    if line is not None:
        return line
    why = "the answer could not be written as JSON"
    if isinstance(reply, list):
        out = []
        for i, r in enumerate(reply):
            req = requests[i] if i < len(requests) and isinstance(requests[i], dict) else {}
            out.append(r if encode(r) is not None else failure(req.get("id"), req.get("tool"), "internal", why))
        return encode(out)
    req = requests[0] if requests and isinstance(requests[0], dict) else {}
    return encode(failure(req.get("id"), req.get("tool"), "internal", why))
