"""Stand-in for the rhinoscriptsyntax functions that the add-in calls,
written to their documentation, over the stand-in document (standin.py).
Objects keep measurable geometry (shapes.py): curves their points and
length, surfaces and polysurfaces their faces, hatches their boundary,
texts their insertion point; booleans, joins, transforms, imports and
blocks make or change objects as Rhino does, each change undoable."""
import math
import os

import shapes
import standin

LINETYPES = ("Continuous", "Dashed", "Hidden", "Center", "Border", "DashDot", "Dots")
HATCH_PATTERNS = ("Solid", "Hatch1", "Hatch2", "Hatch3", "HatchDash", "Grid", "Grid60", "Plus", "Squares")


def _doc():
    return standin.doc


def _obj(ident):
    return _doc().objects.get(ident)


def _pts(points):
    return [tuple(float(c) for c in p) + (0.0,) * (3 - len(p)) for p in points]


# --- document and object user text ------------------------------------------

def GetDocumentUserText(key=None):
    standin.api("rs.GetDocumentUserText", key)
    if key is None:
        return sorted(_doc().user_text) or None
    return _doc().user_text.get(key)


def SetDocumentUserText(key, value=None):
    """Without a value the key is removed, as Rhino does."""
    standin.api("rs.SetDocumentUserText", key)
    if value is None or value == "":
        if key in _doc().user_text:
            _doc().unset(_doc().user_text, key)
    else:
        _doc().set(_doc().user_text, key, value)
    return True


def AllObjects(select=False, include_lights=False, include_grips=False):
    standin.api("rs.AllObjects")
    return [i for i in _doc().order if include_lights or _obj(i)["kind"] != "light"] or None


def GetUserText(obj, key=None):
    standin.api("rs.GetUserText", obj, key)
    o = _obj(obj)
    return o["text"].get(key) if o else None


def SetUserText(obj, key, value=None):
    standin.api("rs.SetUserText", obj, key)
    _doc().set(_obj(obj)["text"], key, value)
    return True


def IsObjectHidden(object_id):
    standin.api("rs.IsObjectHidden", object_id)
    return bool(_obj(object_id)["hidden"])


def IsObjectSelected(object_id):
    standin.api("rs.IsObjectSelected", object_id)
    return 1 if _obj(object_id)["selected"] else 0


# --- layers and linetypes ---------------------------------------------------

def IsLayer(name):
    standin.api("rs.IsLayer", name)
    return name in _doc().layers


def AddLayer(name=None, color=None, visible=True, locked=False, parent=None):
    """A sublayer is made under its parent (which must exist), its name
    being the parent's path, "::" and its own name; gives that path."""
    standin.api("rs.AddLayer", name, color, parent)
    if "::" in (name or ""):
        raise ValueError("a layer's own name holds no '::': name its parent")
    if parent:
        if parent not in _doc().layers:
            raise ValueError("no layer " + parent)
        name = parent + "::" + name
    if name in _doc().layers:
        raise ValueError("layer %s exists" % name)
    _doc().set(_doc().layers, name, {"color": tuple(color) if color else (0, 0, 0), "linetype": "Continuous"})
    return name


def LayerNames(sort=False):
    standin.api("rs.LayerNames")
    return list(_doc().layers)


def CurrentLayer(layer=None):
    standin.api("rs.CurrentLayer", layer)
    return "Default"


def LayerChildCount(layer):
    standin.api("rs.LayerChildCount", layer)
    return sum(1 for n in _doc().layers if n.startswith(layer + "::") and "::" not in n[len(layer) + 2:])


def ObjectsByLayer(layer_name, select=False):
    standin.api("rs.ObjectsByLayer", layer_name)
    return [i for i in _doc().order if _obj(i)["layer"] == layer_name]


def PurgeLayer(layer):
    standin.api("rs.PurgeLayer", layer)
    if ObjectsByLayer(layer) or LayerChildCount(layer):
        return False
    _doc().unset(_doc().layers, layer)
    return True


def LayerColor(layer, color=None):
    standin.api("rs.LayerColor", layer, color)
    old = _doc().layers[layer]["color"]
    if color is not None:
        _doc().set(_doc().layers[layer], "color", tuple(color))
    return old


def LinetypeNames(sort=False):
    standin.api("rs.LinetypeNames")
    return list(LINETYPES)


def LayerLinetype(layer, linetype=None):
    standin.api("rs.LayerLinetype", layer, linetype)
    old = _doc().layers[layer]["linetype"]
    if linetype is not None:
        if linetype not in LINETYPES:
            raise ValueError("no linetype " + linetype)
        _doc().set(_doc().layers[layer], "linetype", linetype)
    return old


def ObjectLayer(obj, layer=None):
    standin.api("rs.ObjectLayer", obj, layer)
    o = _obj(obj)
    old = o["layer"]
    if layer is not None:
        if layer not in _doc().layers:
            raise ValueError("no layer " + layer)
        _doc().set(o, "layer", layer)
    return old


def ObjectName(obj, name=None):
    standin.api("rs.ObjectName", obj, name)
    old = _obj(obj)["name"]
    if name is not None:
        _doc().set(_obj(obj), "name", name)
    return old


def _attribute(what, object_id, key, value):
    standin.api(what, object_id, value)
    o = _obj(object_id)
    old = o[key]
    if value is not None:
        _doc().set(o, key, value)
    return old


def ObjectColor(object_ids, color=None):
    return _attribute("rs.ObjectColor", object_ids, "color", tuple(color) if color is not None else None)


def ObjectPrintWidth(object_ids, width=None):
    return _attribute("rs.ObjectPrintWidth", object_ids, "print_width", float(width) if width is not None else None)


# --- curves -----------------------------------------------------------------

def AddPolyline(points, replace_id=None):
    standin.api("rs.AddPolyline", [tuple(p) for p in points])
    pts = _pts(points)
    if len(set(pts)) < 2:
        return None
    return _doc().add("curve", points=pts, length=shapes.polyline_length(pts), closed=len(pts) > 2 and pts[0] == pts[-1])


def AddLine(start, end):
    standin.api("rs.AddLine", tuple(start), tuple(end))
    return AddPolyline([start, end])


def AddArc3Pt(point_start, point_end, point_on_arc):
    standin.api("rs.AddArc3Pt", tuple(point_start), tuple(point_end), tuple(point_on_arc))
    a, b, m = _pts([point_start, point_end, point_on_arc])
    return _doc().add("curve", points=[a, m, b], length=shapes.arc_through(a, m, b), closed=False)


def JoinCurves(object_ids, delete_input=False, tolerance=None):
    standin.api("rs.JoinCurves", list(object_ids), delete_input)
    parts = [_obj(i)["geometry"] for i in object_ids]
    pts = list(parts[0]["points"])
    for g in parts[1:]:
        if shapes.polyline_length([pts[-1], g["points"][0]]) > 1e-9:
            return None
        pts += g["points"][1:]
    made = _doc().add("curve", points=pts, length=sum(g["length"] for g in parts), closed=pts[0] == pts[-1])
    if delete_input:
        for i in object_ids:
            _doc().delete(i)
    return [made]


def AddCircle(plane_or_center, radius):
    standin.api("rs.AddCircle", tuple(plane_or_center), radius)
    return _doc().add("circle", center=_pts([plane_or_center])[0], radius=float(radius))


def IsCurve(object_id):
    standin.api("rs.IsCurve", object_id)
    return _obj(object_id)["kind"] in ("curve", "circle")


def IsCurveClosed(object_id):
    standin.api("rs.IsCurveClosed", object_id)
    g = _obj(object_id)["geometry"]
    return _obj(object_id)["kind"] == "circle" or g["closed"]


def CurveLength(curve_id, segment_index=-1, sub_domain=None):
    standin.api("rs.CurveLength", curve_id)
    o = _obj(curve_id)
    return 2 * math.pi * o["geometry"]["radius"] if o["kind"] == "circle" else o["geometry"]["length"]


def Area(object_id):
    """The area of a closed planar curve, hatch, surface or polysurface."""
    standin.api("rs.Area", object_id)
    o = _obj(object_id)
    g = o["geometry"]
    if o["kind"] == "circle":
        return math.pi * g["radius"] ** 2
    if o["kind"] in ("hatch", "curve"):
        if o["kind"] == "curve" and not g["closed"]:
            raise ValueError("the curve is not closed")
        return shapes.face_area(g["points"])
    if "faces" in g:
        return sum(shapes.face_area(f) for f in g["faces"])
    raise ValueError("no area")


# --- surfaces and solids ----------------------------------------------------

def ExtrudeCurveStraight(curve_id, start_point, end_point):
    standin.api("rs.ExtrudeCurveStraight", curve_id, tuple(start_point), tuple(end_point))
    g = _obj(curve_id)["geometry"]
    v = shapes.sub(_pts([end_point])[0], _pts([start_point])[0])
    # Open until capped: the faces are kept whole, "capped" tells whether the ends are closed.
    return _doc().add("surface", faces=shapes.extrusion(g["points"], v), capped=False, removed=0.0)


def CapPlanarHoles(surface_id):
    standin.api("rs.CapPlanarHoles", surface_id)
    o = _obj(surface_id)
    _doc().set(o, "kind", "polysurface")
    _doc().set(o, "geometry", dict(o["geometry"], capped=True))
    return True


def AddPlanarSrf(object_ids):
    standin.api("rs.AddPlanarSrf", list(object_ids))
    g = _obj(object_ids[0])["geometry"]
    pts = g["points"][:-1] if g.get("closed") else g["points"]
    return [_doc().add("surface", faces=[pts], capped=False, removed=0.0)]


def AddSrfPt(points):
    standin.api("rs.AddSrfPt", [tuple(p) for p in points])
    pts = _pts(points)
    if len(pts) not in (3, 4) or shapes.face_area(pts) < 1e-12:
        return None
    return _doc().add("surface", faces=[pts], capped=False, removed=0.0)


def JoinSurfaces(object_ids, delete_input=False, return_near_miss=False):
    """Joins faces into one polysurface; closed when every edge is shared
    by two faces."""
    standin.api("rs.JoinSurfaces", list(object_ids), delete_input)
    faces = [f for i in object_ids for f in _obj(i)["geometry"]["faces"]]
    edges = {}
    for f in faces:
        for k, p in enumerate(f):
            q = f[(k + 1) % len(f)]
            key = tuple(sorted((tuple(round(c, 6) for c in p), tuple(round(c, 6) for c in q))))
            edges[key] = edges.get(key, 0) + 1
    closed = all(n == 2 for n in edges.values())
    made = _doc().add("polysurface", faces=shapes.outward(faces) if closed else faces, capped=closed, removed=0.0)
    if delete_input:
        for i in object_ids:
            _doc().delete(i)
    return made


def IsPolysurfaceClosed(object_id):
    standin.api("rs.IsPolysurfaceClosed", object_id)
    o = _obj(object_id)
    return o["kind"] == "polysurface" and bool(o["geometry"].get("capped"))


def AddBox(corners):
    standin.api("rs.AddBox", [tuple(c) for c in corners])
    if len(corners) != 8:
        return None
    c = _pts(corners)
    faces = shapes.extrusion(c[:4], shapes.sub(c[4], c[0]))
    return _doc().add("polysurface", faces=faces, capped=True, removed=0.0, corners=c)


def AddCylinder(base, height, radius, cap=True):
    standin.api("rs.AddCylinder", tuple(base), tuple(height) if isinstance(height, (list, tuple)) else height,
                radius, cap)
    b = _pts([base])[0]
    top = _pts([height])[0] if isinstance(height, (list, tuple)) else (b[0], b[1], b[2] + height)
    # A cylinder as a 64-sided prism about its axis: close enough to measure.
    axis = shapes.sub(top, b)
    length = math.sqrt(shapes.dot(axis, axis))
    u = shapes.cross(axis, (0, 0, 1) if abs(axis[2]) < 0.9 * length else (1, 0, 0))
    u = tuple(c / math.sqrt(shapes.dot(u, u)) for c in u)
    w = shapes.cross(tuple(c / length for c in axis), u)
    ring = [tuple(b[k] + radius * (math.cos(t) * u[k] + math.sin(t) * w[k]) for k in range(3))
            for t in (2 * math.pi * i / 64 for i in range(64))]
    return _doc().add("polysurface", faces=shapes.extrusion(ring, axis), capped=bool(cap), removed=0.0)


def BooleanDifference(input0, input1, delete_input=True):
    standin.api("rs.BooleanDifference", list(input0), list(input1), delete_input)
    a = _obj(input0[0])["geometry"]
    removed = a["removed"]
    for b in input1:
        shared = shapes.overlap_volume(a["faces"], _obj(b)["geometry"]["faces"])
        if shared is None:
            return None
        removed += shared
    made = _doc().add("polysurface", faces=a["faces"], capped=True, removed=removed)
    if delete_input:
        for i in list(input0) + list(input1):
            _doc().delete(i)
    return [made]


def BooleanUnion(input, delete_input=True):
    """Solids that touch or stand apart (the stand-in adds their volumes)."""
    standin.api("rs.BooleanUnion", list(input), delete_input)
    parts = [_obj(i)["geometry"] for i in input]
    made = _doc().add("polysurface", faces=[f for g in parts for f in g["faces"]], capped=True,
                      removed=sum(g["removed"] for g in parts), parts=[g["faces"] for g in parts])
    if delete_input:
        for i in input:
            _doc().delete(i)
    return [made]


def coercebrep(object_id, raise_if_missing=False):
    standin.api("rs.coercebrep", object_id)
    o = _obj(object_id)
    if o is None or o["kind"] not in ("surface", "polysurface"):
        if raise_if_missing:
            raise ValueError("not a brep")
        return None
    return standin.Brep(o["geometry"])


# --- annotation ---------------------------------------------------------------

def AddAlignedDimension(start_point, end_point, point_on_dimension_line, style=None):
    standin.api("rs.AddAlignedDimension", tuple(start_point), tuple(end_point), tuple(point_on_dimension_line))
    return _doc().add("dimension", start=_pts([start_point])[0], end=_pts([end_point])[0],
                      points=_pts([start_point, end_point, point_on_dimension_line]))


def DimensionUserText(object_id, usertext=None):
    standin.api("rs.DimensionUserText", object_id, usertext)
    o = _obj(object_id)
    _doc().set(o, "geometry", dict(o["geometry"], text=usertext))
    return usertext


def AddText(text, point_or_plane, height=1.0, font=None, font_style=0, justification=None):
    standin.api("rs.AddText", text, tuple(point_or_plane), height, justification)
    if not text:
        raise ValueError("text is empty")
    return _doc().add("text", text=text, point=_pts([point_or_plane])[0], height=float(height),
                      justification=justification, rotation=0.0)


def HatchPatternNames():
    standin.api("rs.HatchPatternNames")
    return list(HATCH_PATTERNS)


def AddHatch(curve_id, hatch_pattern=None, scale=1.0, rotation=0.0):
    standin.api("rs.AddHatch", curve_id, hatch_pattern, scale, rotation)
    g = _obj(curve_id)["geometry"]
    if not g["closed"] or hatch_pattern not in HATCH_PATTERNS:
        return None
    return _doc().add("hatch", points=g["points"][:-1], pattern=hatch_pattern, scale=float(scale),
                      rotation=float(rotation))


def IsHatch(object_id):
    standin.api("rs.IsHatch", object_id)
    return _obj(object_id)["kind"] == "hatch"


# --- transforms ---------------------------------------------------------------

def _transformed(ids, fn, factor, copy, mirrored=False):
    out = []
    for i in ids:
        o = _obj(i)
        g = standin.transform_geometry(o["geometry"], fn, factor, mirrored)
        if copy:
            new = _doc().add(o["kind"], **g)
            n = _obj(new)
            for k in ("layer", "name", "material", "color", "print_width"):
                n[k] = o[k]
            n["text"] = dict(o["text"])
            out.append(new)
        else:
            _doc().set(o, "geometry", g)
            out.append(i)
    return out


def MoveObjects(object_ids, translation):
    standin.api("rs.MoveObjects", list(object_ids), tuple(translation))
    t = _pts([translation])[0]
    return _transformed(object_ids, lambda p: shapes.add(p, t), 1.0, False)


def CopyObjects(object_ids, translation=None):
    standin.api("rs.CopyObjects", list(object_ids), tuple(translation or (0, 0, 0)))
    t = _pts([translation or (0, 0, 0)])[0]
    return _transformed(object_ids, lambda p: shapes.add(p, t), 1.0, True)


def RotateObjects(object_ids, center_point, rotation_angle, axis=None, copy=False):
    standin.api("rs.RotateObjects", list(object_ids), tuple(center_point), rotation_angle, copy)
    c = _pts([center_point])[0]
    a = math.radians(rotation_angle)
    cos, sin = math.cos(a), math.sin(a)

    def turn(p):
        x, y = p[0] - c[0], p[1] - c[1]
        return (c[0] + x * cos - y * sin, c[1] + x * sin + y * cos, p[2])
    return _transformed(object_ids, turn, 1.0, copy)


def RotateObject(object_id, center_point, rotation_angle, axis=None, copy=False):
    standin.api("rs.RotateObject", object_id, tuple(center_point), rotation_angle)
    o = _obj(object_id)
    if o["kind"] == "text":
        _doc().set(o, "geometry", dict(o["geometry"], rotation=o["geometry"]["rotation"] + rotation_angle))
        return object_id
    return RotateObjects([object_id], center_point, rotation_angle, axis, copy)[0]


def ScaleObjects(object_ids, origin, scale, copy=False):
    standin.api("rs.ScaleObjects", list(object_ids), tuple(origin), tuple(scale), copy)
    o = _pts([origin])[0]
    s = tuple(float(v) for v in scale)
    if not (s[0] == s[1] == s[2]):
        raise ValueError("the stand-in scales uniformly only")
    return _transformed(object_ids, lambda p: tuple(o[k] + (p[k] - o[k]) * s[k] for k in range(3)), s[0], copy)


def MirrorObjects(object_ids, start_point, end_point, copy=False):
    standin.api("rs.MirrorObjects", list(object_ids), tuple(start_point), tuple(end_point), copy)
    a, b = _pts([start_point, end_point])
    dx, dy = b[0] - a[0], b[1] - a[1]
    n = dx * dx + dy * dy

    def mirror(p):
        t = ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / n
        fx, fy = a[0] + t * dx, a[1] + t * dy
        return (2 * fx - p[0], 2 * fy - p[1], p[2])
    return _transformed(object_ids, mirror, 1.0, copy, True)


def DeleteObject(object_id):
    standin.api("rs.DeleteObject", object_id)
    if _obj(object_id):
        _doc().delete(object_id)
        return True
    return False


def DeleteObjects(object_ids):
    standin.api("rs.DeleteObjects", list(object_ids))
    n = 0
    for i in object_ids:
        if _obj(i):
            _doc().delete(i)
            n += 1
    return n


# --- blocks, imports and materials ---------------------------------------------

def BlockNames(sort=False):
    standin.api("rs.BlockNames")
    return list(_doc().blocks)


def BlockInstanceCount(block_name, where_to_look=0):
    standin.api("rs.BlockInstanceCount", block_name)
    return sum(1 for o in _doc().objects.values() if o["kind"] == "instance" and o["geometry"]["block"] == block_name)


def DeleteBlock(block_name):
    standin.api("rs.DeleteBlock", block_name)
    _doc().unset(_doc().blocks, block_name)
    return True


def IsBlock(block_name):
    standin.api("rs.IsBlock", block_name)
    return block_name in _doc().blocks


def AddBlock(object_ids, base_point, name=None, delete_input=False):
    standin.api("rs.AddBlock", list(object_ids), tuple(base_point), name, delete_input)
    _doc().set(_doc().blocks, name, [dict(_obj(i)) for i in object_ids])
    if delete_input:
        for i in object_ids:
            _doc().delete(i)
    return name


def InsertBlock(block_name, insertion_point, scale=(1, 1, 1), angle_degrees=0, rotation_normal=(0, 0, 1)):
    standin.api("rs.InsertBlock", block_name, tuple(insertion_point), tuple(scale), angle_degrees)
    if block_name not in _doc().blocks:
        return None
    return _doc().add("instance", block=block_name, at=_pts([insertion_point])[0], scale=tuple(scale),
                      angle=float(angle_degrees))


def Command(command_string, echo=True):
    """Runs a command line; the stand-in knows -_Import of a file that exists."""
    standin.api("rs.Command", command_string, echo)
    if command_string.startswith('_-Import "'):
        path = command_string.split('"')[1]
        if os.path.isfile(path):
            _doc().last_created = [_doc().add("mesh", path=path)]
            return True
    _doc().last_created = []
    return False


def LastCreatedObjects(select=False):
    standin.api("rs.LastCreatedObjects")
    return list(_doc().last_created) or None


def AddMaterialToObject(object_id):
    standin.api("rs.AddMaterialToObject", object_id)
    mats = _doc().materials
    mats.append({})
    _doc().set(_obj(object_id), "material", len(mats) - 1)
    return len(mats) - 1


def _material(what, index, key, value):
    standin.api(what, index, value)
    _doc().set(_doc().materials[index], key, value)
    return value


def MaterialName(material_index, name=None):
    return _material("rs.MaterialName", material_index, "name", name)


def MaterialColor(material_index, color=None):
    return _material("rs.MaterialColor", material_index, "color", tuple(color))


def MaterialTransparency(material_index, transparency=None):
    return _material("rs.MaterialTransparency", material_index, "transparency", transparency)


def MaterialTexture(material_index, filename=None):
    return _material("rs.MaterialTexture", material_index, "texture", filename)


# --- lights and views -----------------------------------------------------------

def AddPointLight(location):
    standin.api("rs.AddPointLight", tuple(location))
    return _doc().add("light", point=_pts([location])[0])


def ZoomBoundingBox(bounding_box, view=None, all=False):
    standin.api("rs.ZoomBoundingBox", [tuple(p) for p in bounding_box], view)
    _doc().set(_doc().views, view, {"box": shapes.bounds(_pts(bounding_box))})


def AddNamedView(name, view=None):
    standin.api("rs.AddNamedView", name, view)
    _doc().set(_doc().named_views, name, {"view": view, "camera": _doc().views.get(view)})
    return name


def NamedViews():
    standin.api("rs.NamedViews")
    return list(_doc().named_views)


def RestoreNamedView(named_view, view=None, restore_bitmap=False):
    standin.api("rs.RestoreNamedView", named_view, view)
    saved = _doc().named_views.get(named_view)
    if saved is None:
        return None
    _doc().views[view] = saved["camera"]
    return view
