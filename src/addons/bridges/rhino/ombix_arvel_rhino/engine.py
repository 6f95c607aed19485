"""Rhino's main thread side: every line from the hub becomes exactly one
reply line. Requests are checked against the protocol schema first. A batch
runs its items in order and stops, as the helper's AutoCAD bridge does,
after an item that failed with timeout, app_unavailable or cancelled, or
once its own 60 s have passed: the items left answer that they did not
run."""
from . import protocol

BATCH_DEADLINE = 60
STOPS = ("timeout", "app_unavailable", "cancelled")


class Engine(object):
    def __init__(self, ops, schema, withheld=lambda: (), clock=None):
        """ops: the tools (Ops); schema: the parsed protocol document;
        withheld: gives the tools the current hello left out; clock: has
        now() in seconds."""
        self._ops = ops
        self._schema = schema
        self._withheld = withheld
        self._clock = clock

    def handle(self, line):
        value, failed = protocol.parse(line)
        if failed:
            return protocol.reply_line(failed, [None])
        if not isinstance(value, list):
            return protocol.reply_line(self.run_one(value), [value])
        if not value or len(value) > 16:
            return protocol.reply_line(
                protocol.failure(None, None, "invalid_request", "batch must contain 1 to 16 requests"), [None])
        return protocol.reply_line(self.run_batch(value), value)

    def run_batch(self, items):
        start = self._clock.now()
        replies = []
        stopped = False
        for item in items:
            if not stopped and self._clock.now() - start >= BATCH_DEADLINE:
                stopped = True
            if stopped:
                req = item if isinstance(item, dict) else {}
                replies.append(protocol.failure(req.get("id"), req.get("tool"), "timeout",
                                                "the batch stopped before this action ran",
                                                {"outcomeUnknown": False}))
                continue
            reply = self.run_one(item)
            replies.append(reply)
            if not reply["ok"] and reply["error"]["code"] in STOPS:
                stopped = True
        return replies

    def run_one(self, value):
        req, failed = protocol.read_request(value, self._schema)
        if failed:
            return failed
        req_id, tool = req["id"], req["tool"]
        if tool in self._withheld():
            return protocol.failure(req_id, tool, "unsupported_tool",
                                    tool + " needs a newer Ombix app: update the helper, then connect again")
        if tool not in protocol.RUNS:
            return protocol.failure(req_id, tool, "unsupported_tool", protocol.LEFT_OUT[tool])
        try:
            result, summary = self._ops.call(tool, req.get("args") or {})
        except protocol.Failure as e:
            return protocol.failure(req_id, tool, e.code, e.message, e.details)
        except Exception as e:  # every failure inside Rhino still gets its reply
            return protocol.failure(req_id, tool, "internal", "Rhino could not do this: %s" % (e,))
        return protocol.success(req_id, tool, result, summary)
