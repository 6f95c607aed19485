"""The Rhino add-in's check of a request (JSON reading, version, tool and
the protocol schema), over the request corpus for about three seconds.
Prints {"rate": requests per second}. Run by addon_validate_compare.mjs."""
import glob
import json
import os
import sys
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
    print(json.dumps({"rate": count / elapsed}))


if __name__ == "__main__":
    main()
