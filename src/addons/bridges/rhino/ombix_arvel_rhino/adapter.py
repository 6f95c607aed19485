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
PERSPECTIVE = "Perspective"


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
        """Every record of the add-in's objects and levels, openings
        included; an object's records carry its layer, whether it is
        hidden and whether it is selected."""
        out = []
        for key in rs.GetDocumentUserText() or []:
            if key.startswith(LEVEL):
                out.append(json.loads(rs.GetDocumentUserText(key)))
        for obj in rs.AllObjects(include_lights=True) or []:
            text = rs.GetUserText(obj, RECORD)
            if not text:
                continue
            state = {"layer": rs.ObjectLayer(obj), "hidden": bool(rs.IsObjectHidden(obj)),
                     "selected": bool(rs.IsObjectSelected(obj))}
            out.append(dict(json.loads(text), **state))
            openings = rs.GetUserText(obj, OPENINGS)
            if openings:
                out.extend(dict(o, **state) for o in json.loads(openings))
        return out

    def add_level(self, name, rec):
        self._make_layer(name)
        rs.SetDocumentUserText(LEVEL + rec["id"], json.dumps(rec))

    def add_prism(self, outline, height, rec):
        """An outline at its height, extruded up by height (a planar surface
        alone when 0)."""
        if height > 0:
            return self.add_solid([{"profile": outline, "vector": (0, 0, height)}], rec)
        curve = rs.AddPolyline(outline + [outline[0]])
        if not curve:
            raise Failure("geometry_failed", "Rhino could not draw the " + rec["kind"])
        made = rs.AddPlanarSrf([curve])
        rs.DeleteObject(curve)
        if not made:
            raise Failure("geometry_failed", "Rhino could not draw the " + rec["kind"])
        return self._tag(made[0], rec)

    def add_solid(self, pieces, rec, paint=None):
        """One closed polysurface from pieces: a closed profile extruded
        along a vector and capped, or planar faces joined; several pieces
        are joined by a Boolean union."""
        made = [self._piece(p, rec["kind"]) for p in pieces]
        obj = made[0]
        if len(made) > 1:
            union = rs.BooleanUnion(made, True)
            if not union or len(union) != 1:
                raise Failure("geometry_failed", "Rhino could not join the parts of the " + rec["kind"])
            obj = union[0]
        if paint:
            self._material(obj, paint)
        return self._tag(obj, rec)

    def _piece(self, piece, kind):
        if "faces" in piece:
            faces = [rs.AddSrfPt(f) for f in piece["faces"]]
            obj = rs.JoinSurfaces(faces, True) if all(faces) else None
        else:
            profile = piece["profile"]
            curve = rs.AddPolyline(profile + [profile[0]])
            if not curve:
                raise Failure("geometry_failed", "Rhino could not draw the " + kind)
            obj = rs.ExtrudeCurveStraight(curve, (0, 0, 0), tuple(piece["vector"]))
            if obj:
                rs.CapPlanarHoles(obj)
            rs.DeleteObject(curve)
        if not obj or not rs.IsPolysurfaceClosed(obj):
            raise Failure("geometry_failed", "Rhino could not draw the " + kind)
        return obj

    def add_curve(self, points, closed, middles, rec, style):
        """A polyline through points (closed back to the first), or a
        polycurve whose segments with a middle point are arcs through it."""
        n = len(points)
        if not any(middles):
            obj = rs.AddPolyline(points + [points[0]] if closed else points)
        else:
            segments = []
            for i in range(n if closed else n - 1):
                p, q, m = points[i], points[(i + 1) % n], middles[i]
                segments.append(rs.AddArc3Pt(p, q, m) if m else rs.AddLine(p, q))
            joined = rs.JoinCurves(segments, True) if all(segments) else None
            obj = joined[0] if joined and len(joined) == 1 else None
        if not obj:
            raise Failure("geometry_failed", "Rhino could not draw the polyline")
        if style.get("width"):
            rs.ObjectPrintWidth(obj, style["width"])
        return self._styled(obj, rec, style)

    def add_circle(self, center, radius, rec, style):
        obj = rs.AddCircle(center, radius)
        if not obj:
            raise Failure("geometry_failed", "Rhino could not draw the circle")
        return self._styled(obj, rec, style)

    def add_text(self, text, point, height, degrees, justification, rec, style):
        obj = rs.AddText(text, point, height, None, 0, justification)
        if not obj:
            raise Failure("geometry_failed", "Rhino could not place the text")
        if degrees:
            rs.RotateObject(obj, point, degrees)
        return self._styled(obj, rec, style)

    def hatch_patterns(self):
        return list(rs.HatchPatternNames() or [])

    def add_hatch(self, boundary, pattern, scale, degrees, rec, style):
        curve = rs.AddPolyline(boundary + [boundary[0]])
        obj = rs.AddHatch(curve, pattern, scale, degrees) if curve else None
        if curve:
            rs.DeleteObject(curve)
        if not obj:
            raise Failure("geometry_failed", "Rhino could not fill the boundary")
        return self._styled(obj, rec, style)

    def layer(self, name, color=None, linetype=None):
        """Makes the layer or updates it; True when it was made."""
        created = self._make_layer(name, color)
        if not created and color:
            rs.LayerColor(name, color)
        if linetype:
            rs.LayerLinetype(name, linetype)
        return created

    def linetypes(self):
        return list(rs.LinetypeNames() or [])

    def measure(self, ident):
        """What Rhino measures of an object, in the document's units: a
        curve's length (and area when closed), a hatch's area, a closed
        polysurface's volume and area."""
        obj = self._object(ident)
        if rs.IsCurve(obj):
            out = {"length": rs.CurveLength(obj)}
            if rs.IsCurveClosed(obj):
                out["area"] = rs.Area(obj)
            return out
        if rs.IsHatch(obj):
            return {"area": rs.Area(obj)}
        brep = rs.coercebrep(obj)
        if brep is None:
            return {}
        out = {}
        area = Rhino.Geometry.AreaMassProperties.Compute(brep)
        if area is not None:
            out["area"] = area.Area
        volume = Rhino.Geometry.VolumeMassProperties.Compute(brep) if rs.IsPolysurfaceClosed(obj) else None
        if volume is not None:
            out["volume"] = volume.Volume
        return out

    def delete(self, rec):
        if rec["kind"] == "level":
            rs.SetDocumentUserText(LEVEL + rec["id"])
        elif not rs.DeleteObject(self._object(rec["id"])):
            raise Failure("geometry_failed", "Rhino could not delete " + rec["id"])

    def transform(self, ident, action, p):
        """Moves, copies, turns, scales or mirrors the object (p in the
        document's units); gives the object changed or made."""
        obj = [self._object(ident)]
        if action == "move":
            made = rs.MoveObjects(obj, p["vector"])
        elif action == "copy":
            made = rs.CopyObjects(obj, p["vector"])
        elif action == "rotate":
            made = rs.RotateObjects(obj, p["base"], p["angle"])
        elif action == "scale":
            made = rs.ScaleObjects(obj, p["base"], (p["factor"],) * 3)
        else:
            made = rs.MirrorObjects(obj, p["start"], p["end"])
        if not made:
            raise Failure("geometry_failed", "Rhino could not %s %s" % (action, ident))
        return made[0]

    def set_layer(self, ident, layer):
        self._on_layer(self._object(ident), layer)

    def set_color(self, ident, color):
        rs.ObjectColor(self._object(ident), color)

    def set_record(self, rec, handle=None, openings=None):
        """Writes a record back where it lives: a level's in the document,
        an opening's among its wall's, any other on its object (handle, when
        given, is that object)."""
        rec = {k: v for k, v in rec.items() if k not in ("layer", "hidden", "selected")}
        if rec["kind"] == "level":
            rs.SetDocumentUserText(LEVEL + rec["id"], json.dumps(rec))
            return
        if rec["kind"] == "opening" and handle is None:
            wall = self._object(rec["wallId"])
            kept = [o for o in json.loads(rs.GetUserText(wall, OPENINGS) or "[]") if o["id"] != rec["id"]]
            rs.SetUserText(wall, OPENINGS, json.dumps(kept + [rec]))
            return
        obj = handle or self._object(rec["id"])
        rs.SetUserText(obj, RECORD, json.dumps(rec))
        if openings is not None:
            rs.SetUserText(obj, OPENINGS, json.dumps(openings))

    # --- finishing and pictures -------------------------------------------

    def add_light(self, point, rec):
        obj = rs.AddPointLight(point)
        if not obj:
            raise Failure("geometry_failed", "Rhino could not add a light")
        rs.ObjectName(obj, rec["name"])
        return self._tag(obj, rec)

    def named_view(self, name, box, view):
        """A named view of view zoomed to the box (two corners)."""
        lo, hi = box
        corners = [(x, y, z) for z in (lo[2], hi[2]) for x, y in ((lo[0], lo[1]), (hi[0], lo[1]), (hi[0], hi[1]),
                                                                (lo[0], hi[1]))]
        rs.ZoomBoundingBox(corners, view)
        if not rs.AddNamedView(name, view):
            raise Failure("geometry_failed", "Rhino could not save the view " + name)

    def purge(self):
        """Removes block definitions without instances and empty layers
        (not the current one, none with sublayers); gives both counts."""
        blocks = [b for b in rs.BlockNames() or [] if rs.BlockInstanceCount(b) == 0]
        for b in blocks:
            rs.DeleteBlock(b)
        current = rs.CurrentLayer()
        layers = [n for n in rs.LayerNames() or []
                  if n != current and not rs.ObjectsByLayer(n) and not rs.LayerChildCount(n)]
        gone = sum(1 for n in layers if rs.PurgeLayer(n))
        return len(blocks), gone

    def geolocate(self, latitude, longitude, address, north):
        anchor = Rhino.DocObjects.EarthAnchorPoint()
        anchor.EarthBasepointLatitude = latitude
        anchor.EarthBasepointLongitude = longitude
        anchor.ModelBasePoint = Rhino.Geometry.Point3d(0, 0, 0)
        anchor.ModelNorth = Rhino.Geometry.Vector3d(north[0], north[1], north[2])
        if address:
            anchor.Name = address
        sc.doc.EarthAnchorPoint = anchor

    def sun(self, latitude, longitude, north_angle):
        """Rhino's sun at the place; its north counts counter-clockwise
        from +X, the protocol's clockwise from +Y."""
        sun = sc.doc.Lights.Sun
        sun.Enabled = True
        sun.Latitude = latitude
        sun.Longitude = longitude
        sun.North = 90.0 - north_angle

    def notes(self, text):
        sc.doc.Notes = text

    def to_millimetres(self):
        """Millimetres as the model's units, the geometry scaled with them;
        False when they were already."""
        if sc.doc.ModelUnitSystem == Rhino.UnitSystem.Millimeters:
            return False
        sc.doc.AdjustModelUnitSystem(Rhino.UnitSystem.Millimeters, True)
        return True

    def scenes(self):
        """The named views, else the perspective view alone."""
        return list(rs.NamedViews() or []) or [PERSPECTIVE]

    def capture(self, scene, width, height):
        """The scene as Rhino draws it, a PNG in Base64."""
        view = sc.doc.Views.Find(PERSPECTIVE, False) or sc.doc.Views.ActiveView
        if scene != PERSPECTIVE and not rs.RestoreNamedView(scene, view.ActiveViewport.Name):
            raise Failure("not_found", "no scene " + scene)
        capture = Rhino.Display.ViewCapture()
        capture.Width, capture.Height = width, height
        capture.ScaleScreenItems = False
        capture.DrawAxes = capture.DrawGrid = capture.DrawGridAxes = False
        bitmap = capture.CaptureToBitmap(view)
        if bitmap is None:
            raise Failure("geometry_failed", "Rhino could not draw " + scene)
        import System
        stream = System.IO.MemoryStream()
        bitmap.Save(stream, System.Drawing.Imaging.ImageFormat.Png)
        return System.Convert.ToBase64String(stream.ToArray())

    def cut_opening(self, wall_id, bottom, top, rec):
        """Cuts the box between the two rectangles out of the wall."""
        wall = self._object(wall_id)
        record = rs.GetUserText(wall, RECORD)
        openings = json.loads(rs.GetUserText(wall, OPENINGS) or "[]")
        layer = rs.ObjectLayer(wall)
        bottom, top = [tuple(p) for p in bottom], [tuple(p) for p in top]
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
        """Paints the object: all of it with the render material; only its
        top, bottom or side faces with the material's colour on those faces
        (an object that has no faces, such as a block instance, is painted
        whole). False when it has no face of that side."""
        obj = self._object(ident)
        brep = rs.coercebrep(obj) if faces != "all" else None
        if brep is None:
            self._material(obj, paint)
            return True
        import System
        color = System.Drawing.Color.FromArgb(*paint["color"])
        hit = 0
        for face in brep.Faces:
            normal = face.NormalAt(face.Domain(0).Mid, face.Domain(1).Mid)
            up = -normal.Z if face.OrientationIsReversed else normal.Z
            if {"top": up > 0.5, "bottom": up < -0.5, "sides": -0.5 <= up <= 0.5}[faces]:
                face.PerFaceColor = color
                hit += 1
        if hit and not sc.doc.Objects.Replace(obj, brep):
            raise Failure("geometry_failed", "Rhino could not paint the faces of " + ident)
        return hit > 0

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

    def _styled(self, obj, rec, style):
        self._tag(obj, rec)
        if style.get("layer"):
            self._on_layer(obj, style["layer"])
        if style.get("color"):
            rs.ObjectColor(obj, style["color"])
        return obj

    def _tag(self, obj, rec):
        rs.SetUserText(obj, RECORD, json.dumps(rec))
        if rec.get("levelId"):
            level = rs.GetDocumentUserText(LEVEL + rec["levelId"])
            if level:
                self._on_layer(obj, json.loads(level)["name"])
        return obj

    def _on_layer(self, obj, layer):
        """Puts the object on the layer, made first when it is missing (the
        user, or a purge, may have removed it)."""
        self._make_layer(layer)
        rs.ObjectLayer(obj, layer)

    def _make_layer(self, path, color=None):
        """Makes a layer by its full path ("Parent::Child"), each missing
        parent first; True when the layer itself was made."""
        if rs.IsLayer(path):
            return False
        parts = path.split("::")
        for i in range(len(parts)):
            full = "::".join(parts[:i + 1])
            if not rs.IsLayer(full):
                rs.AddLayer(parts[i], color if i == len(parts) - 1 else None, parent="::".join(parts[:i]) or None)
        return True

    def _object(self, ident):
        for obj in rs.AllObjects(include_lights=True) or []:
            text = rs.GetUserText(obj, RECORD)
            if text and json.loads(text)["id"] == ident:
                return obj
        raise Failure("not_found", "no entity %s in this model" % ident)
