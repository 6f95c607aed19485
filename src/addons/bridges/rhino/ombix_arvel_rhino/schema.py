"""The protocol schema check: the helper writes cad-protocol.schema.json
beside this package, and every request is checked against it here before
anything runs, the way the helper checks it (the same twenty keywords, the
first breach in the same order, lengths in code points, numbers as doubles),
so that both sides report one breach alike."""
import json
import math
import re
import threading

KEYWORDS = frozenset([
    "type", "properties", "required", "additionalProperties", "items", "minItems", "maxItems", "enum",
    "const", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "minLength", "maxLength",
    "pattern", "anyOf", "description", "title", "default"])


class Violation(object):
    """One breach: where (a.b[2].c) and what."""

    def __init__(self, path, message):
        self.path = path
        self.message = message

    def text(self):
        return self.message if not self.path else self.path + ": " + self.message


_patterns = {}
_patterns_lock = threading.Lock()


def check(value, node, path=""):
    """The first breach of value against node, or None."""
    if not isinstance(node, dict):
        return None
    for k in node:
        if k not in KEYWORDS:
            return Violation(path, "schema uses unsupported keyword " + json.dumps(k))
    any_of = node.get("anyOf")
    if isinstance(any_of, list):
        return _check_any_of(value, any_of, path)
    kind = kind_of(value)
    t = node.get("type")
    if isinstance(t, str) and not (kind == t or (t == "number" and kind == "integer")):
        return Violation(path, "must be " + t)
    if "const" in node and not equal(value, node["const"]):
        return Violation(path, "must be " + plain(node["const"]))
    enum = node.get("enum")
    if isinstance(enum, list) and not any(equal(value, e) for e in enum):
        return Violation(path, "is not an allowed value")
    if kind in ("integer", "number"):
        return _check_number(float(value), node, path)
    if kind == "object":
        return _check_object(value, node, path)
    if kind == "array":
        return _check_array(value, node, path)
    if kind == "string":
        return _check_string(value, node, path)
    return None


def _limit(node, key):
    n = node.get(key)
    if isinstance(n, bool) or not isinstance(n, (int, float)):
        return None
    return float(n)


def _check_number(d, node, path):
    rules = (("minimum", lambda lim: d < lim, "must be at least "),
             ("maximum", lambda lim: d > lim, "must be at most "),
             ("exclusiveMinimum", lambda lim: d <= lim, "must be greater than "),
             ("exclusiveMaximum", lambda lim: d >= lim, "must be less than "))
    for key, broken, text in rules:
        lim = _limit(node, key)
        if lim is not None and broken(lim):
            return Violation(path, text + short(lim))
    return None


def member_path(path, name):
    return name if not path else path + "." + name


def _check_object(obj, node, path):
    req = node.get("required")
    if isinstance(req, list):
        for name in sorted(r for r in req if isinstance(r, str)):
            if name not in obj:
                return Violation(member_path(path, name), "is required")
    props = node.get("properties")
    props = props if isinstance(props, dict) else {}
    extra = node.get("additionalProperties")
    for name in sorted(obj):
        sub = member_path(path, name)
        v = None
        if isinstance(props.get(name), dict):
            v = check(obj[name], props[name], sub)
        elif extra is False:
            v = Violation(sub, "is not allowed")
        elif isinstance(extra, dict):
            v = check(obj[name], extra, sub)
        if v:
            return v
    return None


def _check_array(items, node, path):
    lim = _limit(node, "minItems")
    if lim is not None and len(items) < lim:
        return Violation(path, "has too few items")
    lim = _limit(node, "maxItems")
    if lim is not None and len(items) > lim:
        return Violation(path, "has too many items")
    each = node.get("items")
    if not isinstance(each, dict):
        return None
    for i, item in enumerate(items):
        v = check(item, each, "%s[%d]" % (path, i))
        if v:
            return v
    return None


def _check_string(text, node, path):
    lo = _limit(node, "minLength")
    hi = _limit(node, "maxLength")
    if lo is not None and len(text) < lo:
        return Violation(path, "is too short")
    if hi is not None and len(text) > hi:
        return Violation(path, "is too long")
    pat = node.get("pattern")
    if not isinstance(pat, str):
        return None
    compiled = pattern(pat)
    if compiled is None:
        return Violation(path, "schema pattern is invalid")
    if not compiled.search(text):
        return Violation(path, "has the wrong format")
    return None


def _check_any_of(value, branches, path):
    remembered = None
    for b in branches:
        if not isinstance(b, dict) or check(value, b, path) is None:
            return None
        if remembered is None and isinstance(value, dict) and discriminates(b, value):
            remembered = b
    if remembered is not None:
        return check(value, remembered, path)
    return Violation(path, "matches none of the allowed shapes")


def discriminates(branch, obj):
    """Whether a branch is the one an object means: every const property of
    the branch (but "v" and "ok") is present with that value, and there is
    at least one."""
    any_of = branch.get("anyOf")
    if isinstance(any_of, list):
        return any(isinstance(b, dict) and discriminates(b, obj) for b in any_of)
    props = branch.get("properties")
    if not isinstance(props, dict):
        return False
    seen = False
    for name, sub in props.items():
        if name in ("v", "ok") or not isinstance(sub, dict) or "const" not in sub:
            continue
        if name not in obj or not equal(obj[name], sub["const"]):
            return False
        seen = True
    return seen


def kind_of(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, int):
        return "integer"
    if isinstance(v, float):
        return "integer" if math.isfinite(v) and v == math.floor(v) else "number"
    if isinstance(v, dict):
        return "object"
    if isinstance(v, list):
        return "array"
    if isinstance(v, str):
        return "string"
    return "unknown"


def equal(a, b):
    """Values are equal when their canonical compact forms are (members in
    byte order, numbers as doubles): 1 equals 1.0, "1" does not."""
    return canonical(a) == canonical(b)


def canonical(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k) + ":" + canonical(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return short(float(v))
    return json.dumps(v)


def plain(v):
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return short(float(v))
    return canonical(v)


_REPR = re.compile(r"\A(\d+)(?:\.(\d+))?(?:e([-+]\d+))?\Z")


def short(d):
    """The shortest digits that read back as the same double, in exponent
    form when the decimal exponent is below -4 or at least 6 (1e+07, 0.5,
    300)."""
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "-Inf" if d < 0 else "+Inf"
    if d == 0:
        return "0"
    sign = "-" if d < 0 else ""
    m = _REPR.match(repr(abs(d)))
    whole, frac, e = m.group(1), m.group(2) or "", int(m.group(3) or 0)
    all_digits = whole + frac
    stripped = all_digits.lstrip("0")
    point = len(whole) + e - (len(all_digits) - len(stripped))
    digits = stripped.rstrip("0") or "0"
    exp = point - 1
    if exp < -4 or exp >= 6:
        mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return "%s%se%s%02d" % (sign, mant, "-" if exp < 0 else "+", abs(exp))
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return sign + digits[:point] + "." + digits[point:]


def pattern(text):
    """A schema pattern (RE2 syntax, found anywhere in the text) as a Python
    expression: "^" and "$" anchor the whole text, not a line."""
    with _patterns_lock:
        if text in _patterns:
            return _patterns[text]
        compiled = _translate(text)
        if compiled is not None:
            _patterns[text] = compiled
        return compiled


def _translate(text):
    out = []
    in_class = False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append(text[i:i + 2])
            i += 2
            continue
        if in_class:
            if c == "]":
                in_class = False
            out.append(c)
        elif c == "[":
            in_class = True
            out.append(c)
            if text[i + 1:i + 2] == "^":
                i += 1
                out.append("^")
            if text[i + 1:i + 2] == "]":
                i += 1
                out.append("\\]")
        elif c == "^":
            out.append("\\A")
        elif c == "$":
            out.append("\\Z")
        else:
            out.append(c)
        i += 1
    try:
        return re.compile("".join(out))
    except re.error:
        return None
