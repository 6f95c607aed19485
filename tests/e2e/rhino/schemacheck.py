"""The Rhino add-on's schema check as a checker of the protocol's
differential test: JSON values on standard input, one per line, checked
against one message schema ("request", "response" or "hello") of the
document; one verdict per line, as protocol_schemacheck prints them
("pass", "fail <breach>" or "unreadable").
Usage: python3 schemacheck.py request|response|hello"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("OMBIX_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "../../.."))
sys.path.insert(0, os.path.join(SOURCE, "src/addons/bridges/rhino"))
from ombix_arvel_rhino import schema  # noqa: E402


def refuse(text):
    raise ValueError(text)


def main():
    with open(os.path.join(SOURCE, "src/protocol/protocol.schema.json"), encoding="utf-8") as f:
        doc = json.load(f)
    node = doc.get(sys.argv[1]) if len(sys.argv) == 2 else None
    if node is None:
        sys.exit("usage: python3 schemacheck.py request|response|hello")
    out = []
    for line in sys.stdin.buffer:
        try:
            value = json.loads(line.decode("utf-8", "replace"), parse_constant=refuse)
        except ValueError:
            out.append("unreadable")
            continue
        breach = schema.check(value, node)
        out.append("fail " + breach.text() if breach else "pass")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
