"""The tools, between the protocol and Rhino: millimetres (z up) become the
document's units, outlines and transformations; every object the add-in
makes carries a record (its id, kind, level, bounds in millimetres) so that
lists, summaries and later calls find it again. Only the adapter (cad)
touches Rhino; every changing tool runs in one undo record of it."""
import math
import os
import secrets

from . import materials
from . import models
from .protocol import Failure

CHANGING = ("create_level", "create_wall", "add_opening", "create_room", "add_dimension", "place_component",
            "apply_material")
EXPORTS = ("3dm", "dwg", "dxf", "skp", "stl", "pdf")
LIMIT = 10000000.0


class Ops(object):
    def __init__(self, cad, bridge=lambda: {}, home=None):
        """cad: the adapter; bridge: gives the current bridge.json (a dict);
        home: the user's home folder."""
        self._cad = cad
        self._bridge = bridge
        self._home = home or os.path.expanduser("~")
        self.undo_steps = 0
        self._active_level = None

    def call(self, tool, args):
        """(result, summary) of one tool."""
        fn = getattr(self, tool)
        if tool in CHANGING:
            result = self._cad.operation("Ombix: " + tool.replace("_", " "), lambda: fn(args))
            self.undo_steps += 1
        else:
            result = fn(args)
        return result, self.summary()

    def summary(self):
        recs = self._cad.records()
        out = {"entityCount": len(recs)}
        b = bounds_of(recs)
        if b:
            out["bounds"] = b
        return out

    # --- the tools ----------------------------------------------------------

    def create_level(self, a):
        level_id = new_id("level")
        rec = {"id": level_id, "kind": "level", "name": a["name"], "elevation": float(a["elevation"]),
               "height": float(a.get("height", 3000))}
        self._cad.add_level(a["name"], rec)
        self._active_level = level_id
        return {"id": level_id, "name": a["name"], "elevation": a["elevation"]}

    def create_wall(self, a):
        level, base, s, e, length, n = self._line_of(a, "the wall starts and ends at the same point")
        t = float(a["thickness"]) / 2
        corners = [add(s, n, t), add(e, n, t), add(e, n, -t), add(s, n, -t)]
        height = float(a["height"])
        wall_id = new_id("wall")
        rec = {"id": wall_id, "kind": "wall", "levelId": level, "start": s, "end": e, "base": base,
               "height": height, "thickness": float(a["thickness"]), "bounds": box(corners, base, base + height)}
        self._cad.add_prism(self._units(corners, base), self.u(height), rec)
        return {"id": wall_id, "length": length}

    def add_opening(self, a):
        wall = self._find(a["wallId"], "wall")
        s, e = wall["start"], wall["end"]
        length = math.hypot(e[0] - s[0], e[1] - s[1])
        offset, width, height = float(a["offset"]), float(a["width"]), float(a["height"])
        sill = float(a.get("sill", 900 if a["type"] == "window" else 0))
        if offset + width > length:
            raise Failure("geometry_failed", "the opening runs past the end of the wall")
        if sill + height > wall["height"]:
            raise Failure("geometry_failed", "the opening is taller than the wall")
        d = ((e[0] - s[0]) / length, (e[1] - s[1]) / length)
        n = normal(s, e)
        t = wall["thickness"] / 2
        # The opening's box reaches a little past both faces of the wall.
        corners = []
        for side in (t * 1.01, -t * 1.01):
            for along in (offset, offset + width):
                p = add(add(s, d, along), n, side)
                corners.append(p)
        lo, hi = wall["base"] + sill, wall["base"] + sill + height
        pts = [corners[0], corners[1], corners[3], corners[2]]
        opening_id = new_id("opening")
        rec = {"id": opening_id, "kind": "opening", "type": a["type"], "wallId": wall["id"],
               "levelId": wall.get("levelId")}
        self._cad.cut_opening(wall["id"], self._units(pts, lo), self._units(pts, hi), rec)
        return {"id": opening_id, "wallId": wall["id"]}

    def create_room(self, a):
        level, base = self._level_of(a.get("levelId"))
        pts = [(float(p["x"]), float(p["y"])) for p in a["boundary"]]
        area = polygon_area(pts)
        if area == 0:
            raise Failure("geometry_failed", "the room outline encloses no area")
        room_id = new_id("room")
        rec = {"id": room_id, "kind": "room", "name": a["name"], "levelId": level, "area": area,
               "bounds": box(pts, base, base)}
        self._cad.add_prism(self._units(pts, base), 0, rec)
        return {"id": room_id, "area": area}

    def add_dimension(self, a):
        level, base, s, e, value, n = self._line_of(a, "the dimension measures nothing")
        off = float(a.get("offset", 300))
        dim_id = new_id("dimension")
        on_line = add(s, n, off)
        rec = {"id": dim_id, "kind": "dimension", "levelId": level, "bounds": box([s, e, on_line], base, base)}
        self._cad.add_dimension(self._units([s], base)[0], self._units([e], base)[0],
                                self._units([on_line], base)[0], a.get("text"), rec)
        return {"id": dim_id, "value": value}

    def list_entities(self, a):
        recs = self._cad.records()
        if a.get("kind"):
            recs = [r for r in recs if r.get("kind") == a["kind"]]
        if a.get("levelId"):
            recs = [r for r in recs if r.get("levelId") == a["levelId"]]
        out = []
        for r in recs:
            e = {"id": r["id"], "kind": r["kind"]}
            for k in ("name", "levelId"):
                if isinstance(r.get(k), str):
                    e[k] = r[k]
            out.append(e)
        return {"entities": out, "total": len(out)}

    def get_geometry_summary(self, a):
        recs = self._cad.records()
        counts = {}
        for r in recs:
            counts[r["kind"]] = counts.get(r["kind"], 0) + 1
        out = {"entityCount": len(recs), "counts": counts}
        b = bounds_of(recs)
        if b:
            out["bounds"] = b
        return out

    def undo(self, a):
        """Undoes the add-in's own operations only, newest first."""
        steps = min(int(a.get("steps", 1)), self.undo_steps)
        for _ in range(steps):
            self._cad.undo()
        self.undo_steps -= steps
        return {"undone": steps}

    def export(self, a):
        fmt = a["format"]
        if fmt not in EXPORTS:
            raise Failure("invalid_args", "format: Rhino cannot export " + fmt)
        folder = self.export_dir()
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%s.%s" % (a.get("filename", "model"), fmt))
        if not self._cad.export(path, fmt) or not os.path.isfile(path):
            raise Failure("internal", "Rhino could not export " + fmt)
        return {"format": fmt, "path": path, "bytes": os.path.getsize(path)}

    def export_dir(self):
        """bridge.json's "exportDir" ("" counts as absent), else Documents/
        Ombix App/exports in the home folder."""
        folder = self._bridge().get("exportDir")
        if isinstance(folder, str) and folder:
            return folder
        return os.path.join(self._home, "Documents", "Ombix App", "exports")

    def place_component(self, a):
        level, base = self._level_of(a.get("levelId"))
        name = a["definition"]
        info = self._cad.definition_info(name)
        if info is None:
            lib = None
            if a.get("model"):
                lib = models.lookup(self._bridge().get("models"), a["model"]["id"], "rhino", a["model"].get("sha256"))
            if lib and self._cad.load_definition(name, lib["path"], lib["size_m"]):
                info = {"library": True, "size_m": lib["size_m"]}
            else:
                self._build_parts(name, a)
                info = {"library": False}
        scale = (1.0, 1.0, 1.0)
        if info.get("library") and info.get("size_m"):
            size = (a["size"]["x"], a["size"]["y"], a["size"]["z"])
            scale = tuple(float(size[i]) / (info["size_m"][i] * 1000) for i in range(3))
        comp_id = new_id("component")
        rec = {"id": comp_id, "kind": "component", "name": a.get("name") or a["piece"], "levelId": level,
               "definition": name, "category": a["category"], "bounds": component_bounds(a, base)}
        origin = [self.u(a["position"]["x"]), self.u(a["position"]["y"]), self.u(base + float(a["base"]))]
        self._cad.place(name, origin, float(a["rotation"]), scale, rec)
        return {"id": comp_id, "definition": name}

    def apply_material(self, a):
        found = [self._find(i, None) for i in a["ids"]]
        paint = self._paint(materials.read_index(self._bridge().get("materials")), a["material"])
        for r in found:
            self._cad.paint(r["id"], paint, a.get("faces", "all"))
        return {"applied": len(found)}

    # --- the shapes ---------------------------------------------------------

    def _paint(self, index, m):
        p = materials.resolve(index, m)
        if "texture_mm" in p:
            p["texture_units"] = [self.u(v) for v in p["texture_mm"]]
        return p

    def _build_parts(self, name, a):
        index = materials.read_index(self._bridge().get("materials"))
        mats = {m["id"]: self._paint(index, m) for m in a["materials"]}
        parts = []
        for p in a["parts"]:
            paint = mats.get(p["material"]) or materials.resolve(None, {"id": p["material"]})
            if p["shape"] == "box":
                parts.append({"shape": "box", "min": self._xyz(p["min"]), "max": self._xyz(p["max"]), "paint": paint})
            else:
                parts.append({"shape": "cylinder", "center": self._xyz(p["center"]), "radius": self.u(p["radius"]),
                              "height": self.u(p["height"]), "axis": p.get("axis", "z"), "paint": paint})
        self._cad.build_definition(name, parts)

    def _find(self, ident, kind):
        for r in self._cad.records():
            if r["id"] == ident and (kind is None or r["kind"] == kind):
                return r
        raise Failure("not_found", "no %s %s in this model" % (kind or "entity", ident))

    def _level_of(self, ident):
        """The level's id and elevation: the named one, else the active one,
        else none at 0."""
        ident = ident or self._active_level
        if not ident:
            return None, 0.0
        rec = next((r for r in self._cad.records() if r["id"] == ident and r["kind"] == "level"), None)
        if rec is None:
            if ident != self._active_level:
                raise Failure("not_found", "no level %s in this model" % ident)
            return None, 0.0
        self._active_level = ident
        return ident, float(rec["elevation"])

    def _line_of(self, a, nothing):
        """A line from "start" to "end" on its level: the level, its
        elevation, both ends, the length and the plan normal; a line without
        length fails."""
        level, base = self._level_of(a.get("levelId"))
        s = (float(a["start"]["x"]), float(a["start"]["y"]))
        e = (float(a["end"]["x"]), float(a["end"]["y"]))
        length = math.hypot(e[0] - s[0], e[1] - s[1])
        if length == 0:
            raise Failure("geometry_failed", nothing)
        return level, base, s, e, length, normal(s, e)

    def u(self, mm):
        """Millimetres in the document's units."""
        return float(mm) * self._cad.unit_scale()

    def _units(self, pts, z):
        return [[self.u(p[0]), self.u(p[1]), self.u(z)] for p in pts]

    def _xyz(self, p):
        return [self.u(p["x"]), self.u(p["y"]), self.u(p["z"])]


def component_bounds(a, base):
    lo = [math.inf] * 3
    hi = [-math.inf] * 3
    for p in a["parts"]:
        if p["shape"] == "box":
            pmin = [p["min"][k] for k in "xyz"]
            pmax = [p["max"][k] for k in "xyz"]
        else:
            c = [p["center"][k] for k in "xyz"]
            r, h = p["radius"], p["height"]
            along = "xyz".index(p.get("axis", "z"))
            pmin = [c[i] if i == along else c[i] - r for i in range(3)]
            pmax = [c[i] + h if i == along else c[i] + r for i in range(3)]
        for i in range(3):
            lo[i] = min(lo[i], pmin[i])
            hi[i] = max(hi[i], pmax[i])
    rot = float(a["rotation"]) * math.pi / 180
    px, py = a["position"]["x"], a["position"]["y"]
    corners = [(px + x * math.cos(rot) - y * math.sin(rot), py + x * math.sin(rot) + y * math.cos(rot))
               for x, y in ((lo[0], lo[1]), (hi[0], lo[1]), (hi[0], hi[1]), (lo[0], hi[1]))]
    z0 = base + float(a["base"])
    return box(corners, z0 + lo[2], z0 + hi[2])


def normal(s, e):
    length = math.hypot(e[0] - s[0], e[1] - s[1])
    return (-(e[1] - s[1]) / length, (e[0] - s[0]) / length)


def add(p, d, k):
    return (p[0] + d[0] * k, p[1] + d[1] * k)


def polygon_area(pts):
    total = 0.0
    for i, p in enumerate(pts):
        q = pts[(i + 1) % len(pts)]
        total += p[0] * q[1] - q[0] * p[1]
    return abs(total / 2)


def box(pts, zlo, zhi):
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    return {"min": {"x": min(xs), "y": min(ys), "z": zlo}, "max": {"x": max(xs), "y": max(ys), "z": zhi}}


def bounds_of(recs):
    boxes = [r["bounds"] for r in recs if isinstance(r.get("bounds"), dict)]
    if not boxes:
        return None

    def pick(side, f):
        return {k: max(-LIMIT, min(LIMIT, f(float(b[side][k]) for b in boxes))) for k in "xyz"}
    return {"min": pick("min", min), "max": pick("max", max)}


def new_id(kind):
    return "%s-%s" % (kind, secrets.token_hex(6))
