"""Runs an installed Rhino start-up loader as Rhino runs the command
-_RunPythonScript at its start, with the stand-in Rhino modules of
tests/e2e/rhino, then turns Rhino's main loop until it is ended. A line
"model" on standard input is answered on standard output by one JSON line
whose "elements" are the add-in's objects in the document, each its record
and its volume in the document's units (millimetres unless the document was
set otherwise).
    python3 rhino_loader.py LOADER"""
import json
import os
import runpy
import select
import sys

sys.path.insert(0, os.path.join(os.environ["OMBIX_SOURCE_DIR"], "tests/e2e/rhino/standin"))
import standin  # noqa: E402

standin.reset()
runpy.run_path(sys.argv[1], run_name="__main__")
# Rhino runs the loader again at its next start; the second run only connects.
runpy.run_path(sys.argv[1], run_name="__main__")
print("loaded", flush=True)

_input = [sys.stdin]


def elements():
    out = []
    for o in standin.doc.objects.values():
        record = o["text"].get("ombix.record")
        if record:
            out.append({"record": json.loads(record), "volume": standin.volume_of(o)})
    return out


def serve():
    if _input and select.select(_input, [], [], 0)[0]:
        line = _input[0].readline()
        if not line:
            del _input[:]
        elif line.strip() == "model":
            print(json.dumps({"elements": elements()}), flush=True)
    return False


standin.run_until(serve, 300)
