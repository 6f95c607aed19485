"""The tools, between the protocol and Rhino: millimetres (z up) become the
document's units, outlines and transformations; every object the add-in
makes carries a record (its id, kind, level, bounds in millimetres) so that
lists, summaries and later calls find it again. Only the adapter (cad)
touches Rhino; every changing tool runs in one undo record of it."""
import math
import os
import secrets

from . import finish
from . import materials
from . import measure
from . import models
from . import presentation
from . import takeoff as quantities
from .measure import add, box, bounds_of, normal, plan, polygon_area
from .protocol import Failure

CHANGING = ("create_level", "create_wall", "add_opening", "create_room", "add_dimension", "create_roof",
            "create_stair", "create_slab", "place_component", "finish_model", "apply_material", "create_layer",
            "draw_polyline", "draw_circle", "add_text", "add_hatch", "modify_entities", "delete_entities",
            "classify", "create_column", "create_beam", "create_footing")
# Tools that leave the model as it is (undo is neither: it changes the model outside a record of its own).
READ_ONLY = ("list_entities", "get_geometry_summary", "export", "query_drawing", "render_scenes", "takeoff")
EXPORTS = ("3dm", "dwg", "dxf", "skp", "stl", "pdf")
JUSTIFY = {"left": 1, "center": 2, "right": 4}
# Hatch patterns of other programs that Rhino has under another name.
HATCH_ALIASES = {"ANSI31": "Hatch1"}
RAILING = 50.0


class Ops(object):
    def __init__(self, cad, bridge=lambda: {}, home=None):
        """cad: the adapter; bridge: gives the current bridge.json (a dict);
        home: the user's home folder."""
        self._cad = cad
        self._bridge = bridge
        self._home = home or os.path.expanduser("~")
        self.undo_steps = 0
        self._active_level = None
        self._held = None

    def call(self, tool, args):
        """(result, summary) of one tool. A tool that changes nothing reads
        the model's records once, for its answer and the summary alike."""
        fn = getattr(self, tool)
        if tool in CHANGING:
            result = self._cad.operation("Ombix: " + tool.replace("_", " "), lambda: fn(args))
            self.undo_steps += 1
            return result, self.summary()
        if tool not in READ_ONLY:
            return fn(args), self.summary()
        try:
            self._held = self._cad.records()
            return fn(args), self.summary()
        finally:
            self._held = None

    def _records(self):
        return self._held if self._held is not None else self._cad.records()

    def summary(self):
        recs = self._records()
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
               "levelId": wall.get("levelId"), "width": width, "height": height, "sill": sill}
        self._cad.cut_opening(wall["id"], self._units(pts, lo), self._units(pts, hi), rec)
        return {"id": opening_id, "wallId": wall["id"]}

    def create_room(self, a):
        level, base = self._level_of(a.get("levelId"))
        pts, area = self._outline(a["boundary"], "room")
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
        recs = self._records()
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
        recs = self._records()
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
        painted = [r for r in found if self._cad.paint(r["id"], paint, a.get("faces", "all"))]
        return {"applied": len(painted)}

    def create_slab(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        pts, area = self._outline(a["boundary"], "slab")
        top, t = floor + float(a["top"]), float(a["thickness"])
        slab_id = new_id("slab")
        rec = {"id": slab_id, "kind": "slab", "slabKind": a["kind"], "levelId": level, "boundary": pts, "top": top,
               "thickness": t, "area": area, "perimeter": measure.perimeter(pts), "bounds": box(pts, top - t, top)}
        self._cad.add_prism(self._units(pts, top - t), self.u(t), rec)
        railing = a.get("railing")
        if railing:
            height = float(railing.get("height", 1000))
            for edge in sorted(set(int(e) for e in railing["edges"])):
                s, e = pts[edge], pts[(edge + 1) % len(pts)]
                if s == e:
                    continue
                outline = measure.strip(s, e, RAILING)
                rail = {"id": new_id("railing"), "kind": "railing", "slabId": slab_id, "levelId": level,
                        "start": s, "end": e, "height": height, "length": math.hypot(e[0] - s[0], e[1] - s[1]),
                        "bounds": box(outline, top, top + height)}
                self._cad.add_prism(self._units(outline, top), self.u(height), rail)
        return {"id": slab_id, "area": area}

    def create_column(self, a):
        level, floor, storey = self._storey(a.get("levelId"))
        center = (float(a["position"]["x"]), float(a["position"]["y"]))
        w, d = float(a["width"]), float(a["depth"])
        h = float(a.get("height", storey))
        base = floor + float(a.get("base", 0))
        rotation = float(a.get("rotation", 0))
        pts = measure.rectangle(center, w, d, rotation)
        rec = {"id": new_id("column"), "kind": "column", "levelId": level, "position": center, "width": w,
               "depth": d, "height": h, "base": base, "rotation": rotation, "bounds": box(pts, base, base + h)}
        self._named(rec, a)
        self._cad.add_solid([self._prism(pts, base, h)], rec, self._material_of(a))
        return {"id": rec["id"]}

    def create_beam(self, a):
        level, floor, storey, s, e, length, _ = self._line_on_storey(a)
        w, d = float(a["width"]), float(a["depth"])
        top = floor + float(a["top"]) if "top" in a else floor + storey
        pts = measure.strip(s, e, w)
        rec = {"id": new_id("beam"), "kind": "beam", "levelId": level, "start": s, "end": e, "width": w, "depth": d,
               "top": top, "length": length, "bounds": box(pts, top - d, top)}
        self._named(rec, a)
        self._cad.add_solid([self._prism(pts, top - d, d)], rec, self._material_of(a))
        return {"id": rec["id"]}

    def create_footing(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        pts, area = self._outline(a["boundary"], "footing")
        top, depth = floor + float(a.get("top", 0)), float(a["depth"])
        rec = {"id": new_id("footing"), "kind": "footing", "levelId": level, "boundary": pts, "top": top,
               "depth": depth, "area": area, "perimeter": measure.perimeter(pts), "bounds": box(pts, top - depth, top)}
        self._named(rec, a)
        self._cad.add_solid([self._prism(pts, top - depth, depth)], rec)
        return {"id": rec["id"]}

    def create_roof(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        outline = plan(a["outline"])
        base = floor + float(a["base"])
        try:
            shape = measure.roof(a["type"], outline, base, float(a["pitch"]), a.get("ridge"),
                                 float(a.get("thickness", 200)))
        except ValueError as e:
            raise Failure("geometry_failed", str(e))
        rec = {"id": new_id("roof"), "kind": "roof", "roofType": a["type"], "levelId": level, "outline": outline,
               "base": base, "pitch": float(a["pitch"]), "area": shape["area"], "planArea": shape["planArea"],
               "bounds": box(outline, base, shape["top"])}
        self._cad.add_solid(self._pieces(shape["pieces"]), rec)
        return {"id": rec["id"]}

    def create_stair(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        origin = (float(a["origin"]["x"]), float(a["origin"]["y"]))
        base = floor + float(a["base"])
        shape = measure.stair(a["type"], origin, base, float(a["direction"]), a.get("turn"), float(a["width"]),
                              float(a["rise"]), int(a["risers"]), float(a["going"]))
        rec = {"id": new_id("stair"), "kind": "stair", "stairType": a["type"], "levelId": level, "origin": origin,
               "base": base, "direction": float(a["direction"]), "width": float(a["width"]),
               "rise": float(a["rise"]), "risers": int(a["risers"]), "riser": shape["riser"],
               "going": float(a["going"]), "bounds": shape["bounds"]}
        self._cad.add_solid(self._pieces(shape["pieces"]), rec)
        return {"id": rec["id"]}

    def create_layer(self, a):
        linetype = None
        if a.get("linetype"):
            linetype = self._named_in(self._cad.linetypes(), a["linetype"], "linetype")
        created = self._cad.layer(a["name"], materials.rgb(a["color"]) if a.get("color") else None, linetype)
        return {"name": a["name"], "created": created}

    def draw_polyline(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        pts = plan(a["points"])
        closed = bool(a.get("closed"))
        n = len(pts) if closed else len(pts) - 1
        bulges = [float(b) for b in (a.get("bulges") or [])][:n]
        bulges += [0.0] * (n - len(bulges))
        ends = [(pts[i], pts[(i + 1) % len(pts)]) for i in range(n)]
        middles = [measure.arc_middle(p, q, b) if b else None for (p, q), b in zip(ends, bulges)]
        length = sum(measure.arc_length(p, q, b) for (p, q), b in zip(ends, bulges))
        rec = {"id": new_id("polyline"), "kind": "polyline", "levelId": level, "points": pts, "closed": closed,
               "bulges": bulges, "length": length, "bounds": box(pts + [m for m in middles if m], floor, floor)}
        self._cad.add_curve(self._units(pts, floor), closed, [self._units([m], floor)[0] if m else None
                                                               for m in middles], rec, self._style(a))
        return {"id": rec["id"]}

    def draw_circle(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        c = (float(a["center"]["x"]), float(a["center"]["y"]))
        r = float(a["radius"])
        rec = {"id": new_id("circle"), "kind": "circle", "levelId": level, "center": c, "radius": r,
               "bounds": box([(c[0] - r, c[1] - r), (c[0] + r, c[1] + r)], floor, floor)}
        self._cad.add_circle(self._units([c], floor)[0], self.u(r), rec, self._style(a))
        return {"id": rec["id"]}

    def add_text(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        p = (float(a["position"]["x"]), float(a["position"]["y"]))
        height, rotation = float(a.get("height", 250)), float(a.get("rotation", 0))
        align = a.get("align", "left")
        rec = {"id": new_id("text"), "kind": "text", "levelId": level, "position": p, "text": a["text"],
               "height": height, "rotation": rotation, "align": align, "bounds": box([p], floor, floor)}
        self._cad.add_text(a["text"], self._units([p], floor)[0], self.u(height), rotation, JUSTIFY[align], rec,
                           self._style(a))
        return {"id": rec["id"]}

    def add_hatch(self, a):
        level, floor, _ = self._storey(a.get("levelId"))
        pts = plan(a["boundary"])
        wanted = HATCH_ALIASES.get(a["pattern"].upper(), a["pattern"])
        pattern = self._named_in(self._cad.hatch_patterns(), wanted, "pattern", a["pattern"])
        rec = {"id": new_id("hatch"), "kind": "hatch", "levelId": level, "boundary": pts, "pattern": pattern,
               "area": polygon_area(pts), "bounds": box(pts, floor, floor)}
        self._cad.add_hatch(self._units(pts, floor), pattern, float(a.get("scale", 1)), float(a.get("angle", 0)),
                            rec, self._style(a))
        return {"id": rec["id"]}

    def query_drawing(self, a):
        kind, limit = a.get("kind", "any"), int(a.get("limit", 100))
        within = a.get("within")
        found = []
        for r in self._records():
            if r["kind"] in ("level", "opening"):
                continue
            drawn = quantities.drawing_kind(r["kind"])
            if kind != "any" and drawn != kind:
                continue
            if a.get("layer") and r.get("layer") != a["layer"]:
                continue
            if within and not quantities.inside(r.get("bounds"), within):
                continue
            e = {"id": r["id"], "kind": drawn}
            for k in ("name", "levelId", "layer"):
                if isinstance(r.get(k), str):
                    e[k] = r[k]
            found.append(e)
        return {"entities": found[:limit], "total": len(found), "truncated": len(found) > limit}

    def modify_entities(self, a):
        recs = [self._find(i, None) for i in a["ids"]]
        for r in recs:
            if r["kind"] in ("level", "opening"):
                raise Failure("conflict", "%s is %s %s, not an object of its own: change its %s instead" % (
                    r["id"], "an" if r["kind"] == "opening" else "a", r["kind"],
                    "wall" if r["kind"] == "opening" else "elements"))
        action = a["action"]
        everything = self._records()
        changed = []
        for r in recs:
            if action == "set_layer":
                self._cad.set_layer(r["id"], a["layer"])
            elif action == "set_color":
                self._cad.set_color(r["id"], materials.rgb(a["color"]))
            else:
                new = measure.moved(r, action, a)
                handle = self._cad.transform(r["id"], action, self._motion_units(action, a))
                openings = None
                if action == "copy":
                    new["id"] = new_id(r["kind"])
                    openings = [dict(o, id=new_id("opening"), wallId=new["id"]) for o in everything
                                if o["kind"] == "opening" and o.get("wallId") == r["id"]]
                    openings = [{k: v for k, v in o.items() if k not in ("layer", "hidden", "selected")}
                                for o in openings] or None
                self._cad.set_record(new, handle, openings)
                r = new
            changed.append(r["id"])
        return {"ids": changed, "count": len(changed)}

    def delete_entities(self, a):
        recs = [self._find(i, None) for i in a["ids"]]
        for r in recs:
            if r["kind"] == "opening":
                raise Failure("conflict", "the opening %s is cut into its wall: delete the wall, or undo the opening"
                              % r["id"])
        for r in recs:
            self._cad.delete(r)
        return {"deleted": len(recs)}

    def classify(self, a):
        recs = [self._find(i, None) for i in a["ids"]]
        for r in recs:
            props = dict(r.get("props") or {})
            props.update(a.get("props") or {})
            self._cad.set_record(dict(r, category=a["category"], props=props))
        return {"classified": len(recs)}

    def takeoff(self, a):
        recs = [r for r in self._records() if r["kind"] != "level"]
        if not a.get("includeHidden"):
            recs = [r for r in recs if not r.get("hidden")]
        if a.get("scope") == "selection":
            recs = [r for r in recs if r.get("selected")]
        s = self._cad.unit_scale()
        items = []
        for r in recs:
            got = self._cad.measure(r["id"]) if r["kind"] in quantities.MEASURED else {}
            mm = {k: v / s ** quantities.POWER[k] for k, v in got.items() if k in quantities.POWER}
            items.append(quantities.item(r, mm, recs))
        offset, limit = int(a.get("offset", 0)), int(a.get("limit", 200))
        return {"items": items[offset:offset + limit], "total": len(items)}

    def finish_model(self, a):
        """Does each finishing step Rhino can do, in one undo record, and
        says which it skipped and why. The document settings (location,
        sun, notes, units) come last, after every step that draws."""
        on = finish.switched_on(a)
        done, skipped = [], []

        def off(step):
            if step in on:
                return False
            skipped.append(step + ": switched off")
            return True
        levels = self._finish_levels(a["levels"])
        done.append("levels: %d" % len(levels))
        if a.get("style"):
            skipped.append("style %s: this add-in keeps the surfaces as they are painted" % a["style"])
        self._finish_rooms(a, levels, done, skipped)
        if not off("layers"):
            moved = 0
            for r in self._records():
                lv = levels.get(r.get("levelId"))
                if lv and r["kind"] not in ("level", "opening", "light"):
                    self._cad.set_layer(r["id"], finish.element_layer(lv["name"], r["kind"]))
                    moved += 1
            done.append("layers: %d elements on layers of their level and kind" % moved)
        plot = plan(a["plot"]) if a.get("plot") else None
        at = finish.corner(plot, bounds_of(self._records()))
        if not off("site"):
            if plot:
                self._finish_curve("site", "Site", plot, True, "Site")
                done.append("site: the plot outline on layer Site")
            else:
                skipped.append("site: no plot given")
        if not off("northArrow"):
            shape, label = finish.arrow((at[0] - 2 * finish.ARROW, at[1]), a.get("northAngle", 0))
            self._finish_curve("north arrow", "Presentation", shape, True, "north_arrow")
            self._finish_text("N", label, "Presentation")
            done.append("northArrow: %s degrees from +Y" % a.get("northAngle", 0))
        if not off("titleBlock"):
            text = finish.title_text(a)
            if text:
                self._finish_text(text, (at[0], at[1] - 2 * finish.ARROW), "Presentation")
                done.append("titleBlock: below the plot")
            else:
                skipped.append("titleBlock: no title or description given")
        if not off("lights"):
            points = finish.light_points(a["rooms"], a["levels"])
            for name, p in points:
                rec = {"id": new_id("light"), "kind": "light", "name": name,
                       "bounds": box([p[:2]], p[2], p[2])}
                self._cad.add_light([self.u(c) for c in p], rec)
            if points:
                done.append("lights: %d point lights, one a room" % len(points))
            else:
                skipped.append("lights: no room has a plan box to put a light in")
        if not off("views"):
            made = self._finish_views(levels)
            done.append("views: %d named views" % made)
        if not off("purge"):
            blocks, layers = self._cad.purge()
            done.append("purge: %d unused definitions and %d empty layers removed" % (blocks, layers))
            skipped.append("purge of materials: unused render materials are left for Rhino's Purge command")
        location = a.get("location")
        for step in ("geolocation", "sun"):
            if off(step):
                continue
            if not location:
                skipped.append(step + ": no location given")
                continue
            lat, lon = float(location["latitude"]), float(location["longitude"])
            if step == "geolocation":
                self._cad.geolocate(lat, lon, location.get("address", ""), finish.north(a.get("northAngle", 0)))
            else:
                self._cad.sun(lat, lon, float(a.get("northAngle", 0)))
            done.append("%s: %.4f, %.4f" % (step, lat, lon))
        if not off("properties"):
            text = finish.title_text(a)
            if text:
                self._cad.notes(text)
                done.append("properties: title and description in the document's notes")
            else:
                skipped.append("properties: no title or description given")
        if not off("units"):
            done.append("units: millimetres" + ("" if self._cad.to_millimetres() else " already"))
        return {"done": [t[:300] for t in done[:100]], "skipped": [t[:300] for t in skipped[:100]]}

    def render_scenes(self, a):
        """Pictures of the model's named views (the perspective view when
        it has none), a page at a time, within what one answer can carry."""
        scenes = self._cad.scenes()
        wanted = a.get("scenes")
        if wanted:
            missing = [s for s in wanted if s not in scenes]
            if missing:
                raise Failure("not_found", "no scene %s in this model (it has %s)" % (
                    missing[0], ", ".join(scenes) or "none"))
            scenes = list(wanted)
        width, height = int(a.get("width", 1600)), int(a.get("height", 900))
        page = presentation.page(scenes, int(a.get("offset", 0)), int(a.get("limit", 4)))
        images = presentation.Images()
        for name in page:
            if not images.add(name, width, height, self._cad.capture(name, width, height)):
                break
        if page and not images.items:
            raise Failure("geometry_failed", "the picture of %s is too large for one answer: ask for a smaller one"
                          % page[0])
        return {"images": images.items, "total": len(scenes)}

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
        for r in self._records():
            if r["id"] == ident and (kind is None or r["kind"] == kind):
                return r
        raise Failure("not_found", "no %s %s in this model" % (kind or "entity", ident))

    def _finish_levels(self, given):
        """The call's levels in the model (made or brought up to date), by id."""
        known = {r["id"] for r in self._records() if r["kind"] == "level"}
        out = {}
        for lv in given:
            rec = {"id": lv["id"], "kind": "level", "name": lv["name"], "elevation": float(lv["elevation"]),
                   "height": float(lv.get("height", 3000))}
            if lv["id"] in known:
                self._cad.set_record(rec)
            else:
                self._cad.add_level(lv["name"], rec)
            out[lv["id"]] = rec
        return out

    def _finish_rooms(self, a, levels, done, skipped):
        there = {(r.get("name"), r.get("levelId")) for r in self._records() if r["kind"] == "room"}
        made = 0
        for room in a["rooms"]:
            lv = levels[room["level"]]
            if (room["name"], lv["id"]) in there:
                skipped.append("room %s: already in the model" % room["name"])
                continue
            b = room.get("bbox")
            if not b:
                skipped.append("room %s: no plan box to draw it from" % room["name"])
                continue
            pts = [(b["min"]["x"], b["min"]["y"]), (b["max"]["x"], b["min"]["y"]), (b["max"]["x"], b["max"]["y"]),
                   (b["min"]["x"], b["max"]["y"])]
            rec = {"id": new_id("room"), "kind": "room", "name": room["name"], "levelId": lv["id"],
                   "area": polygon_area(pts), "bounds": box(pts, lv["elevation"], lv["elevation"])}
            if room.get("type"):
                rec["roomType"] = room["type"]
            self._cad.add_prism(self._units(pts, lv["elevation"]), 0, rec)
            made += 1
        if made:
            done.append("rooms: %d drawn" % made)

    def _finish_curve(self, name, layer, pts, closed, kind):
        rec = {"id": new_id(kind.replace("_", "-")), "kind": kind, "name": name, "points": pts, "closed": closed,
               "bounds": box(pts, 0.0, 0.0)}
        self._cad.add_curve(self._units(pts, 0), closed, [None] * len(pts), rec, {"layer": layer})

    def _finish_text(self, text, p, layer):
        rec = {"id": new_id("text"), "kind": "text", "text": text, "position": p, "bounds": box([p], 0.0, 0.0)}
        self._cad.add_text(text, self._units([p], 0)[0], self.u(finish.ARROW / 2), 0, JUSTIFY["left"], rec,
                           {"layer": layer})

    def _finish_views(self, levels):
        recs = self._records()
        made = 0
        for lv in levels.values():
            b = bounds_of([r for r in recs if r.get("levelId") == lv["id"]])
            if b:
                self._cad.named_view(lv["name"], [[self.u(b[s][k]) for k in "xyz"] for s in ("min", "max")], "Top")
                made += 1
        b = bounds_of(recs)
        if b:
            self._cad.named_view("Model", [[self.u(b[s][k]) for k in "xyz"] for s in ("min", "max")], "Perspective")
            made += 1
        return made

    def _storey(self, ident):
        """The level's id, elevation and storey height (3000 without a
        level)."""
        rec = self._level_rec(ident)
        if rec is None:
            return None, 0.0, 3000.0
        return rec["id"], float(rec["elevation"]), float(rec.get("height", 3000))

    def _line_on_storey(self, a):
        level, floor, storey = self._storey(a.get("levelId"))
        s = (float(a["start"]["x"]), float(a["start"]["y"]))
        e = (float(a["end"]["x"]), float(a["end"]["y"]))
        length = math.hypot(e[0] - s[0], e[1] - s[1])
        if length == 0:
            raise Failure("geometry_failed", "the beam starts and ends at the same point")
        return level, floor, storey, s, e, length, normal(s, e)

    def _outline(self, points, what):
        pts = plan(points)
        area = polygon_area(pts)
        if area == 0:
            raise Failure("geometry_failed", "the %s outline encloses no area" % what)
        return pts, area

    def _prism(self, pts, z, height):
        return {"profile": self._units(pts, z), "vector": (0.0, 0.0, self.u(height))}

    def _pieces(self, pieces):
        out = []
        for p in pieces:
            if "faces" in p:
                out.append({"faces": [[[self.u(c) for c in q] for q in f] for f in p["faces"]]})
            else:
                out.append({"profile": [[self.u(c) for c in q] for q in p["profile"]],
                            "vector": tuple(self.u(c) for c in p["vector"])})
        return out

    def _motion_units(self, action, a):
        if action in ("move", "copy"):
            v = a["vector"]
            return {"vector": (self.u(v["x"]), self.u(v["y"]), self.u(v.get("z", 0)))}
        if action in ("rotate", "scale"):
            b = a["base"]
            return {"base": (self.u(b["x"]), self.u(b["y"]), 0.0), "angle": float(a.get("angle", 0)),
                    "factor": float(a.get("factor", 1))}
        ax = a["axis"]
        return {"start": (self.u(ax["start"]["x"]), self.u(ax["start"]["y"]), 0.0),
                "end": (self.u(ax["end"]["x"]), self.u(ax["end"]["y"]), 0.0)}

    def _style(self, a):
        return {"layer": a.get("layer"), "color": materials.rgb(a["color"]) if a.get("color") else None,
                "width": float(a.get("width", 0))}

    def _material_of(self, a):
        if not a.get("material"):
            return None
        return self._paint(materials.read_index(self._bridge().get("materials")), {"id": a["material"]})

    def _named(self, rec, a):
        if a.get("name"):
            rec["name"] = a["name"]

    def _named_in(self, names, wanted, path, asked=None):
        """The document's own spelling of a linetype or hatch pattern."""
        for n in names:
            if n.lower() == wanted.lower():
                return n
        raise Failure("invalid_args", "%s: Rhino has no %s %s (it has %s)" % (
            path, "hatch pattern" if path == "pattern" else path, asked or wanted, ", ".join(names)))

    def _level_of(self, ident):
        """The level's id and elevation: the named one, else the active one,
        else none at 0."""
        rec = self._level_rec(ident)
        return (rec["id"], float(rec["elevation"])) if rec else (None, 0.0)

    def _level_rec(self, ident):
        """The named level's record, else the active one's, else None (also
        when the active level is gone); it becomes the active level."""
        ident = ident or self._active_level
        if not ident:
            return None
        rec = next((r for r in self._records() if r["id"] == ident and r["kind"] == "level"), None)
        if rec is None:
            if ident != self._active_level:
                raise Failure("not_found", "no level %s in this model" % ident)
            return None
        self._active_level = ident
        return rec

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


def new_id(kind):
    return "%s-%s" % (kind, secrets.token_hex(6))
