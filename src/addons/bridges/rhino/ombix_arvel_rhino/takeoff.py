"""Quantities of the add-in's entities, in millimetres, square and cubic
millimetres: what the record knows of the element (lengths, heights, plan
areas) beside what Rhino measured of its object (volumes of solids,
lengths and areas of curves and hatches); and the kinds that drawing
queries use."""
import math

# Kinds whose objects Rhino measures, and the power of millimetres of each measure.
MEASURED = ("wall", "slab", "railing", "column", "beam", "footing", "roof", "stair", "polyline", "circle", "hatch")
POWER = {"length": 1, "area": 2, "volume": 3}
SOLIDS = ("wall", "slab", "railing", "column", "beam", "footing", "roof", "stair")
DRAWING = {"polyline": "polyline", "circle": "circle", "text": "text", "hatch": "hatch", "dimension": "dimension",
           "component": "block", "room": "surface"}


def drawing_kind(kind):
    return DRAWING.get(kind, "solid" if kind in SOLIDS else kind)


def inside(bounds, window):
    """Whether the entity's plan bounds lie inside the window."""
    if not isinstance(bounds, dict):
        return False
    lo, hi = bounds["min"], bounds["max"]
    return (lo["x"] >= float(window["min"]["x"]) and lo["y"] >= float(window["min"]["y"]) and
            hi["x"] <= float(window["max"]["x"]) and hi["y"] <= float(window["max"]["y"]))


def _copy(rec, q, *names):
    for n in names:
        v = rec.get(n)
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            q[n] = float(v)


def item(rec, measured, recs):
    """One take-off item: the entity's id, kind (its classification when it
    has one), name and quantities; measured holds Rhino's measures of its
    object in millimetres; recs the other records (a wall's openings)."""
    kind = rec["kind"]
    q = {"count": 1.0}
    if kind == "wall":
        length = math.hypot(rec["end"][0] - rec["start"][0], rec["end"][1] - rec["start"][1])
        holes = [o for o in recs if o["kind"] == "opening" and o.get("wallId") == rec["id"]]
        cut = sum(float(o.get("width", 0)) * float(o.get("height", 0)) for o in holes)
        q.update(length=length, area=length * rec["height"] - cut, openings=float(len(holes)))
        _copy(rec, q, "height", "thickness")
    elif kind in ("slab", "footing", "room"):
        _copy(rec, q, "area", "perimeter", "thickness", "depth")
    elif kind == "roof":
        _copy(rec, q, "area", "planArea", "pitch")
    elif kind == "stair":
        _copy(rec, q, "risers", "riser", "going", "width", "rise")
    elif kind in ("column", "beam", "railing"):
        _copy(rec, q, "length", "height", "width", "depth")
    elif kind == "opening":
        _copy(rec, q, "width", "height", "sill")
        q["area"] = q.get("width", 0.0) * q.get("height", 0.0)
    elif kind in ("polyline", "circle", "hatch"):
        q.update({k: v for k, v in measured.items() if k in ("length", "area")})
    if kind in SOLIDS and "volume" in measured:
        q["volume"] = measured["volume"]
    out = {"id": rec["id"], "kind": rec.get("category") or kind, "quantities": q}
    if isinstance(rec.get("name"), str):
        out["name"] = rec["name"][:255]
    return out
