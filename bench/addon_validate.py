"""The Rhino add-in's check of a request (JSON reading, version, tool and
the protocol schema), over the request corpus for about three seconds;
then each tool of the corpus through the add-in (check, pure layer and the
stand-in Rhino of tests/e2e/rhino) on a stand-in model of 200 walls, each
changing call taken back by Rhino's undo before the next.
Prints {"rate": requests per second, "tools": {tool: microseconds a call}}.
Run by addon_validate_compare.mjs."""
import glob
import json
import os
import shutil
import sys
import tempfile
import time

SOURCE = os.environ.get("OMBIX_SOURCE_DIR") or os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "src/addons/bridges/rhino"))
from ombix_arvel_rhino import protocol  # noqa: E402


def main():
    with open(os.path.join(SOURCE, "src/protocol/protocol.schema.json"), encoding="utf-8") as f:
        doc = json.load(f)
    texts = []
    for name in sorted(glob.glob(os.path.join(SOURCE, "src/protocol/testdata/requests/*.json"))):
        with open(name, encoding="utf-8") as f:
            texts.append(f.read())

    def check():
        ok = 0
        for t in texts:
            value, _ = protocol.parse(t)
            _req, failed = protocol.read_request(value, doc)
            ok += failed is None
        return ok
    if check() != len(texts):
        sys.exit("the add-in refuses part of the corpus")
    for _ in range(20):
        check()
    count = 0
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < 3:
        check()
        count += len(texts)
        elapsed = time.perf_counter() - start
    print(json.dumps({"rate": count / elapsed, "tools": tool_times(doc)}))


def tool_times(doc):
    """Microseconds a call of each tool of the corpus takes in the add-in."""
    sys.path.insert(0, os.path.join(SOURCE, "tests/e2e/rhino/standin"))
    import scriptcontext
    import standin
    from ombix_arvel_rhino import engine, ops
    from ombix_arvel_rhino.adapter import Adapter
    standin.reset()
    home = tempfile.mkdtemp(prefix="ombix-bench-")

    class Clock(object):
        def now(self):
            return time.monotonic()
    tools = ops.Ops(Adapter(), bridge=lambda: {"exportDir": home}, home=home)
    run = engine.Engine(tools, doc, clock=Clock())
    walls = []
    for i in range(200):
        reply = run.handle(json.dumps({"v": 1, "id": "w", "app": "rhino", "tool": "create_wall", "args": {
            "start": {"x": 0, "y": i * 1000}, "end": {"x": 5000, "y": i * 1000}, "height": 3000, "thickness": 200}}))
        walls.append(json.loads(reply)["result"]["id"])
    times = {}
    for name in sorted(glob.glob(os.path.join(SOURCE, "src/protocol/testdata/requests/*.json"))):
        with open(name, encoding="utf-8") as f:
            req = json.load(f)
        req["app"] = "rhino"
        args = req["args"]
        args.pop("levelId", None)
        args.pop("scenes", None)  # the model's own views
        if "wallId" in args:
            args["wallId"] = walls[0]
        if "ids" in args:
            args["ids"] = walls[1:1 + len(args["ids"])]
        line = json.dumps(req)
        spent = []
        for _ in range(20):
            before = len(standin.doc.undo_stack)
            start = time.perf_counter()
            reply = json.loads(run.handle(line))
            spent.append(time.perf_counter() - start)
            if not reply["ok"]:
                sys.exit("%s failed in the add-in: %s" % (req["tool"], reply["error"]["message"]))
            while len(standin.doc.undo_stack) > before:
                scriptcontext.doc.Undo()
        spent.sort()
        times[req["tool"]] = max(times.get(req["tool"], 0), round(spent[len(spent) // 2] * 1e6, 1))
    shutil.rmtree(home, True)
    return times


if __name__ == "__main__":
    main()
