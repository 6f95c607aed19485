"""Stand-in for the rhinoscriptsyntax functions that the add-in calls,
written to their documentation, over the stand-in document (standin.py).
Geometry is kept as the points it was made from; booleans, imports and
blocks make new objects as Rhino does."""
import os

import standin


def _doc():
    return standin.doc


def _obj(ident):
    return _doc().objects.get(ident)


def GetDocumentUserText(key=None):
    standin.api("rs.GetDocumentUserText", key)
    if key is None:
        return sorted(_doc().user_text) or None
    return _doc().user_text.get(key)


def SetDocumentUserText(key, value=None):
    standin.api("rs.SetDocumentUserText", key)
    _doc().set(_doc().user_text, key, value)
    return True


def AllObjects():
    standin.api("rs.AllObjects")
    return list(_doc().order)


def GetUserText(obj, key=None):
    standin.api("rs.GetUserText", obj, key)
    o = _obj(obj)
    return o["text"].get(key) if o else None


def SetUserText(obj, key, value=None):
    standin.api("rs.SetUserText", obj, key)
    _doc().set(_obj(obj)["text"], key, value)
    return True


def IsLayer(name):
    standin.api("rs.IsLayer", name)
    return name in _doc().layers


def AddLayer(name=None):
    standin.api("rs.AddLayer", name)
    layers = _doc().layers
    layers.append(name)
    _doc().on_undo(lambda: layers.remove(name))
    return name


def ObjectLayer(obj, layer=None):
    standin.api("rs.ObjectLayer", obj, layer)
    o = _obj(obj)
    old = o["layer"]
    if layer is not None:
        _doc().set(o, "layer", layer)
    return old


def ObjectName(obj, name=None):
    standin.api("rs.ObjectName", obj, name)
    old = _obj(obj)["name"]
    if name is not None:
        _doc().set(_obj(obj), "name", name)
    return old


def AddPolyline(points, replace_id=None):
    standin.api("rs.AddPolyline", [tuple(p) for p in points])
    if len(set(tuple(p) for p in points)) < 2:
        return None
    return _doc().add("curve", points=[tuple(p) for p in points])


def ExtrudeCurveStraight(curve_id, start_point, end_point):
    standin.api("rs.ExtrudeCurveStraight", curve_id, tuple(start_point), tuple(end_point))
    return _doc().add("surface", of=_obj(curve_id)["geometry"], by=tuple(end_point))


def CapPlanarHoles(surface_id):
    standin.api("rs.CapPlanarHoles", surface_id)
    _doc().set(_obj(surface_id), "kind", "polysurface")
    return True


def AddPlanarSrf(object_ids):
    standin.api("rs.AddPlanarSrf", list(object_ids))
    return [_doc().add("surface", of=_obj(object_ids[0])["geometry"])]


def DeleteObject(object_id):
    standin.api("rs.DeleteObject", object_id)
    if _obj(object_id):
        _doc().delete(object_id)
        return True
    return False


def AddBox(corners):
    standin.api("rs.AddBox", [tuple(c) for c in corners])
    if len(corners) != 8:
        return None
    return _doc().add("polysurface", corners=[tuple(c) for c in corners])


def BooleanDifference(input0, input1, delete_input=True):
    standin.api("rs.BooleanDifference", list(input0), list(input1), delete_input)
    made = _doc().add("polysurface", difference=(list(input0), list(input1)))
    if delete_input:
        for i in list(input0) + list(input1):
            _doc().delete(i)
    return [made]


def AddAlignedDimension(start_point, end_point, point_on_dimension_line, style=None):
    standin.api("rs.AddAlignedDimension", tuple(start_point), tuple(end_point), tuple(point_on_dimension_line))
    return _doc().add("dimension", start=tuple(start_point), end=tuple(end_point))


def DimensionUserText(object_id, usertext=None):
    standin.api("rs.DimensionUserText", object_id, usertext)
    _doc().set(_obj(object_id)["geometry"], "text", usertext)
    return usertext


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
    return _doc().add("instance", block=block_name, at=tuple(insertion_point), scale=tuple(scale))


def AddCylinder(base, height, radius, cap=True):
    standin.api("rs.AddCylinder", tuple(base), tuple(height) if isinstance(height, (list, tuple)) else height,
                radius, cap)
    return _doc().add("polysurface", cylinder=(tuple(base), radius))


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
