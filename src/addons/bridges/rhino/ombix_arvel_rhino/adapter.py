"""The only code that calls Rhino (RhinoCommon, rhinoscriptsyntax and
scriptcontext). Everything it is given is already in the document's units
and shapes; every object it makes keeps the add-in's record as user text
"ombix.record", and every level as document user text."""
import json

import Rhino
import rhinoscriptsyntax as rs
import scriptcontext as sc

from .protocol import Failure

RECORD = "ombix.record"
OPENINGS = "ombix.openings"
LEVEL = "ombix.level."
DEFINITION = "ombix.definition."


class Adapter(object):
    def version(self):
        return str(Rhino.RhinoApp.Version)

    def unit_scale(self):
        """Document units per millimetre."""
        return Rhino.RhinoMath.UnitScale(Rhino.UnitSystem.Millimeters, sc.doc.ModelUnitSystem)

    def operation(self, name, body):
        """Runs body as one undo record; any error takes back what it did,
        so the document is left as it was. Rhino starts no record while a
        command records its own: the call is then not run at all, since it
        could not be taken back alone."""
        serial = sc.doc.BeginUndoRecord(name)
        if not serial:
            raise Failure("app_unavailable", "Rhino is busy with a command; try again once it has finished",
                          {"outcomeUnknown": False})
        try:
            result = body()
        except BaseException:
            sc.doc.EndUndoRecord(serial)
            sc.doc.Undo()
            raise
        sc.doc.EndUndoRecord(serial)
        return result

    def undo(self):
        sc.doc.Undo()

    def records(self):
        """Every record of the add-in's objects and levels, openings included."""
        out = []
        for key in rs.GetDocumentUserText() or []:
            if key.startswith(LEVEL):
                out.append(json.loads(rs.GetDocumentUserText(key)))
        for obj in rs.AllObjects() or []:
            text = rs.GetUserText(obj, RECORD)
            if not text:
                continue
            out.append(json.loads(text))
            openings = rs.GetUserText(obj, OPENINGS)
            if openings:
                out.extend(json.loads(openings))
        return out

    def add_level(self, name, rec):
        if not rs.IsLayer(name):
            rs.AddLayer(name)
        rs.SetDocumentUserText(LEVEL + rec["id"], json.dumps(rec))

    def add_prism(self, outline, height, rec):
        """An outline at its height, extruded up by height (a planar surface
        alone when 0)."""
        curve = rs.AddPolyline(outline + [outline[0]])
        if not curve:
            raise Failure("geometry_failed", "Rhino could not draw the " + rec["kind"])
        if height > 0:
            obj = rs.ExtrudeCurveStraight(curve, (0, 0, 0), (0, 0, height))
            if obj:
                rs.CapPlanarHoles(obj)
        else:
            made = rs.AddPlanarSrf([curve])
            obj = made[0] if made else None
        rs.DeleteObject(curve)
        if not obj:
            raise Failure("geometry_failed", "Rhino could not draw the " + rec["kind"])
        return self._tag(obj, rec)

    def cut_opening(self, wall_id, bottom, top, rec):
        """Cuts the box between the two rectangles out of the wall."""
        wall = self._object(wall_id)
        record = rs.GetUserText(wall, RECORD)
        openings = json.loads(rs.GetUserText(wall, OPENINGS) or "[]")
        layer = rs.ObjectLayer(wall)
        cutter = rs.AddBox(bottom + top)
        if not cutter:
            raise Failure("geometry_failed", "Rhino could not cut the opening")
        made = rs.BooleanDifference([wall], [cutter], True)
        if not made:
            rs.DeleteObject(cutter)
            raise Failure("geometry_failed", "Rhino could not cut the opening")
        new_wall = made[0]
        rs.SetUserText(new_wall, RECORD, record)
        rs.SetUserText(new_wall, OPENINGS, json.dumps(openings + [rec]))
        rs.ObjectLayer(new_wall, layer)

    def add_dimension(self, start, end, on_line, text, rec):
        dim = rs.AddAlignedDimension(start, end, on_line)
        if not dim:
            raise Failure("geometry_failed", "Rhino could not draw the dimension")
        if text:
            rs.DimensionUserText(dim, text)
        return self._tag(dim, rec)

    def definition_info(self, name):
        if not rs.IsBlock(name):
            return None
        text = rs.GetDocumentUserText(DEFINITION + name)
        info = json.loads(text) if text else {}
        return {"library": bool(info.get("library")), "size_m": info.get("size_m")}

    def load_definition(self, name, path, size_m):
        """A library model's file as the block of that name; False when
        Rhino cannot read it."""
        if not rs.Command('_-Import "%s" _Enter' % path, False):
            return False
        objs = rs.LastCreatedObjects()
        if not objs:
            return False
        rs.AddBlock(objs, (0, 0, 0), name, True)
        rs.SetDocumentUserText(DEFINITION + name, json.dumps({"library": True, "size_m": size_m}))
        return True

    def build_definition(self, name, parts):
        objs = []
        for p in parts:
            if p["shape"] == "box":
                lo, hi = p["min"], p["max"]
                corners = [(lo[0], lo[1], lo[2]), (hi[0], lo[1], lo[2]), (hi[0], hi[1], lo[2]), (lo[0], hi[1], lo[2]),
                           (lo[0], lo[1], hi[2]), (hi[0], lo[1], hi[2]), (hi[0], hi[1], hi[2]), (lo[0], hi[1], hi[2])]
                obj = rs.AddBox(corners)
            else:
                axis = {"x": (1, 0, 0), "y": (0, 1, 0), "z": (0, 0, 1)}[p["axis"]]
                c = p["center"]
                end = (c[0] + axis[0] * p["height"], c[1] + axis[1] * p["height"], c[2] + axis[2] * p["height"])
                obj = rs.AddCylinder(tuple(c), end, p["radius"], True)
            if not obj:
                raise Failure("geometry_failed", "Rhino could not draw a %s part" % p["shape"])
            self._material(obj, p["paint"])
            objs.append(obj)
        rs.AddBlock(objs, (0, 0, 0), name, True)

    def place(self, name, origin, degrees, scale, rec):
        obj = rs.InsertBlock(name, tuple(origin), tuple(scale), degrees)
        if not obj:
            raise Failure("geometry_failed", "Rhino could not place the component")
        rs.ObjectName(obj, rec.get("name"))
        return self._tag(obj, rec)

    def paint(self, ident, paint, faces):
        """Paints the object as a whole: Rhino's objects take one render
        material each."""
        self._material(self._object(ident), paint)

    def export(self, path, fmt):
        if fmt == "3dm":
            return sc.doc.Write3dmFile(path, Rhino.FileIO.FileWriteOptions())
        return sc.doc.Export(path)

    # --- Rhino's user interface ---------------------------------------------

    def on_idle(self, handler):
        """handler runs on Rhino's main thread whenever Rhino is idle."""
        Rhino.RhinoApp.Idle += handler

    def say(self, text):
        Rhino.RhinoApp.WriteLine(text)

    def open_url(self, url):
        import webbrowser
        webbrowser.open(url)

    def add_alias(self, name, macro):
        aliases = Rhino.ApplicationSettings.CommandAliasList
        if aliases.IsAlias(name):
            aliases.SetMacro(name, macro)
        else:
            aliases.Add(name, macro)

    # --- inside -------------------------------------------------------------

    def _material(self, obj, paint):
        index = rs.AddMaterialToObject(obj)
        rs.MaterialName(index, paint["key"])
        rs.MaterialColor(index, tuple(paint["color"]))
        rs.MaterialTransparency(index, 1 - paint["opacity"])
        if paint.get("texture"):
            rs.MaterialTexture(index, paint["texture"])

    def _tag(self, obj, rec):
        rs.SetUserText(obj, RECORD, json.dumps(rec))
        if rec.get("levelId"):
            level = rs.GetDocumentUserText(LEVEL + rec["levelId"])
            if level:
                rs.ObjectLayer(obj, json.loads(level)["name"])
        return obj

    def _object(self, ident):
        for obj in rs.AllObjects() or []:
            text = rs.GetUserText(obj, RECORD)
            if text and json.loads(text)["id"] == ident:
                return obj
        raise Failure("not_found", "no entity %s in this model" % ident)
