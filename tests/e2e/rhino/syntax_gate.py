"""The syntax gate: every .py of the add-in must parse with Python 3.9's
grammar (Rhino 8's CPython). Usage: python3 syntax_gate.py <folder or file>..."""
import ast
import os
import sys


def files(args):
    for a in args:
        if os.path.isdir(a):
            for root, _dirs, names in sorted(os.walk(a)):
                for n in sorted(names):
                    if n.endswith(".py"):
                        yield os.path.join(root, n)
        else:
            yield a


def main():
    checked = bad = 0
    for path in files(sys.argv[1:]):
        checked += 1
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            ast.parse(text, path, feature_version=(3, 9))
        except SyntaxError as e:
            bad += 1
            sys.stderr.write("%s:%s: %s\n" % (path, e.lineno, e.msg))
    if not checked:
        sys.exit("syntax gate: no Python files given")
    print("%d file(s) checked" % checked)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
