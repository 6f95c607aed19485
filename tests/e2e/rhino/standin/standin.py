"""What the stand-in Rhino modules share: the record of every API call with
the thread it came from, calls a test makes fail, the document with its
objects and undo records, and the main loop whose idle event the test turns.
See README.md."""
import math
import threading
import time

import shapes

calls = []
_calls_lock = threading.Lock()
fail_on = {}
# Callbacks run at a call, before it does anything (a test's injected delay,
# an answer of its choosing).
on = {}
main_thread = threading.current_thread()
lines = []
urls = []


def api(what, *args):
    """Records one API call; raises when the test asked this call to fail."""
    with _calls_lock:
        calls.append((what, args, threading.current_thread()))
    if what in on:
        on[what]()
    left = fail_on.get(what, 0)
    if left > 0:
        fail_on[what] = left - 1
        raise RuntimeError(what + " failed")


def calls_of(what):
    with _calls_lock:
        return [c for c in calls if c[0] == what]


class Event(object):
    """A .NET event as Python sees it: handlers added with +=."""

    def __init__(self):
        self.handlers = []

    def __iadd__(self, handler):
        self.handlers.append(handler)
        return self

    def __isub__(self, handler):
        self.handlers.remove(handler)
        return self

    def fire(self):
        for h in list(self.handlers):
            h(None, None)


class Doc(object):
    """The active document: objects by id, document user text, layers,
    blocks and materials, and undo records that take their changes back."""

    def __init__(self):
        self.objects = {}
        self.order = []
        self.user_text = {}
        self.layers = {"Default": {"color": (0, 0, 0), "linetype": "Continuous"}}
        self.blocks = {}
        self.materials = []
        self.undo_stack = []
        self.record = None
        self.serial = 0
        self.aborted = []
        self.unit_scale = 1.0
        self.last_created = []
        self.views = {"Top": None, "Perspective": None}
        self.named_views = {}
        self.settings = {"notes": "", "earth": None, "sun": None}

    def on_undo(self, fn):
        if self.record is not None:
            self.record["undo"].append(fn)

    def add(self, kind, **geometry):
        self.serial += 1
        ident = "%08x-0000-4000-8000-%012x" % (self.serial, self.serial)
        self.objects[ident] = {"kind": kind, "text": {}, "layer": "Default", "name": None, "material": None,
                               "color": None, "print_width": None, "hidden": False, "selected": False,
                               "geometry": geometry}
        self.order.append(ident)

        def forget():
            self.objects.pop(ident, None)
            self.order.remove(ident)
        self.on_undo(forget)
        return ident

    def delete(self, ident):
        obj = self.objects.pop(ident)
        at = self.order.index(ident)
        self.order.remove(ident)

        def restore():
            self.objects[ident] = obj
            self.order.insert(at, ident)
        self.on_undo(restore)

    def unset(self, table, key):
        old = table.pop(key)
        self.on_undo(lambda: table.__setitem__(key, old))

    def set(self, table, key, value):
        had = key in table
        old = table.get(key)
        table[key] = value

        def put_back():
            if had:
                table[key] = old
            else:
                table.pop(key, None)
        self.on_undo(put_back)


doc = Doc()
idle = Event()


class Brep(object):
    """Rhino.Geometry.Brep as rs.coercebrep gives it: the object's faces,
    every other one with its orientation reversed against its surface (as
    Rhino's faces may be), and the colours set on them."""

    def __init__(self, geometry):
        self.geometry = geometry
        colors = geometry.get("face_colors", {})
        self.Faces = [BrepFace(f, i % 2 == 1, colors.get(i)) for i, f in enumerate(geometry["faces"])]

    @property
    def IsSolid(self):
        return bool(self.geometry.get("capped"))


class Interval(object):
    def __init__(self, lo, hi):
        self.Mid = (lo + hi) / 2.0


class BrepFace(object):
    def __init__(self, polygon, reversed_, color):
        self.polygon = polygon
        self.OrientationIsReversed = reversed_
        self.PerFaceColor = color

    def Domain(self, direction):
        return Interval(0.0, 1.0)

    def NormalAt(self, u, v):
        """The surface's own normal: the face's outward one, or its opposite
        when the face is reversed."""
        import Rhino
        n = shapes.newell(self.polygon)
        k = math.sqrt(shapes.dot(n, n)) * (-1 if self.OrientationIsReversed else 1)
        return Rhino.Geometry.Vector3d(n[0] / k, n[1] / k, n[2] / k)


class _Objects(object):
    def Replace(self, object_id, brep):
        """Puts the brep (its face colours) back on the object."""
        api("ObjectTable.Replace", object_id)
        o = doc.objects.get(object_id)
        colors = {i: f.PerFaceColor for i, f in enumerate(brep.Faces) if f.PerFaceColor is not None}
        doc.set(o, "geometry", dict(o["geometry"], face_colors=colors))
        return True


def volume_of(obj):
    """The volume a solid encloses (0 for an open surface)."""
    g = obj["geometry"]
    if not g.get("capped"):
        return 0.0
    if "parts" in g:
        return sum(abs(shapes.volume(f)) for f in g["parts"]) - g["removed"]
    return abs(shapes.volume(g["faces"])) - g["removed"]


def bounds_of(obj):
    """((min x, y, z), (max x, y, z)) of an object's geometry."""
    g = obj["geometry"]
    if obj["kind"] == "circle":
        c, r = g["center"], g["radius"]
        return (c[0] - r, c[1] - r, c[2]), (c[0] + r, c[1] + r, c[2])
    if "faces" in g:
        return shapes.bounds([p for f in g["faces"] for p in f])
    if "points" in g:
        return shapes.bounds(g["points"])
    p = g.get("point") or g.get("at")
    return tuple(p), tuple(p)


_POINTS = ("center", "point", "at", "start", "end")


def transform_geometry(g, fn, factor, mirrored=False):
    """A copy of the geometry with every point moved by fn and every length
    scaled by factor; a mirror turns each face's points round, so that its
    faces still face outward."""
    out = dict(g)

    def face(f):
        moved = [fn(p) for p in f]
        return moved[::-1] if mirrored else moved
    if "points" in g:
        out["points"] = [fn(p) for p in g["points"]]
    if "faces" in g:
        out["faces"] = [face(f) for f in g["faces"]]
    if "parts" in g:
        out["parts"] = [[face(f) for f in faces] for faces in g["parts"]]
    if "corners" in g:
        out["corners"] = [fn(p) for p in g["corners"]]
    for k in _POINTS:
        if k in g:
            out[k] = fn(g[k])
    for k in ("radius", "height", "length"):
        if k in g:
            out[k] = g[k] * factor
    if "removed" in g:
        out["removed"] = g["removed"] * factor ** 3
    return out


def reset():
    global doc, main_thread
    del calls[:]
    fail_on.clear()
    on.clear()
    del lines[:]
    del urls[:]
    doc = Doc()
    idle.handlers = []
    main_thread = threading.current_thread()
    import scriptcontext
    scriptcontext.doc = DocProxy()
    import Rhino
    Rhino.ApplicationSettings.CommandAliasList.macros.clear()


class DocProxy(object):
    """scriptcontext.doc: RhinoDoc's calls that the add-in makes."""

    @property
    def ModelUnitSystem(self):
        api("RhinoDoc.ModelUnitSystem")
        return "mm" if doc.unit_scale == 1.0 else "model units"

    def AdjustModelUnitSystem(self, system, scale):
        """Millimetres from now on; with scale, every object is scaled about
        the origin so that it keeps its size."""
        api("RhinoDoc.AdjustModelUnitSystem", system, scale)
        factor = 1.0 / doc.unit_scale
        if scale:
            for o in doc.objects.values():
                doc.set(o, "geometry", transform_geometry(o["geometry"], lambda p: tuple(c * factor for c in p),
                                                          factor))
        old = doc.unit_scale
        doc.unit_scale = 1.0
        doc.on_undo(lambda: setattr(doc, "unit_scale", old))

    @property
    def Notes(self):
        return doc.settings["notes"]

    @Notes.setter
    def Notes(self, text):
        api("RhinoDoc.Notes", text)
        doc.set(doc.settings, "notes", text)

    @property
    def EarthAnchorPoint(self):
        return doc.settings["earth"]

    @EarthAnchorPoint.setter
    def EarthAnchorPoint(self, anchor):
        api("RhinoDoc.EarthAnchorPoint", anchor)
        doc.set(doc.settings, "earth", dict(vars(anchor)))

    @property
    def Lights(self):
        return _Lights()

    @property
    def Views(self):
        return _Views()

    @property
    def Objects(self):
        return _Objects()

    def BeginUndoRecord(self, name):
        api("RhinoDoc.BeginUndoRecord", name)
        if doc.record is not None:
            return 0  # as Rhino while undo is already being recorded
        doc.serial += 1
        doc.record = {"name": name, "serial": doc.serial, "undo": []}
        return doc.serial

    def EndUndoRecord(self, serial):
        api("RhinoDoc.EndUndoRecord", serial)
        if doc.record is None or doc.record["serial"] != serial:
            return False
        doc.undo_stack.append(doc.record)
        doc.record = None
        return True

    def Undo(self):
        api("RhinoDoc.Undo")
        if not doc.undo_stack:
            return False
        rec = doc.undo_stack.pop()
        for fn in reversed(rec["undo"]):
            fn()
        doc.aborted.append(rec["name"])
        return True

    def Export(self, path):
        api("RhinoDoc.Export", path)
        with open(path, "w") as f:
            f.write("export")
        return True

    def Write3dmFile(self, path, options):
        api("RhinoDoc.Write3dmFile", path)
        with open(path, "w") as f:
            f.write("3dm")
        return True


class _Sun(object):
    """doc.Lights.Sun: what is set lands in the document's settings."""

    def __setattr__(self, name, value):
        api("Sun." + name, value)
        doc.set(doc.settings, "sun", dict(doc.settings["sun"] or {}, **{name: value}))


class _Lights(object):
    Sun = _Sun()


class View(object):
    """A Rhino view: its name, as ActiveViewport.Name gives it."""

    def __init__(self, name):
        self.ActiveViewport = type("Viewport", (), {"Name": name})()


class _Views(object):
    def Find(self, name, compare_ids):
        api("ViewTable.Find", name)
        return View(name) if name in doc.views else None

    @property
    def ActiveView(self):
        return View("Perspective")


def run_until(done, seconds=10):
    """Turns Rhino's main loop (its idle event) on the calling thread until
    done() gives something true or the time is up; gives done()'s value."""
    deadline = time.monotonic() + seconds
    while True:
        value = done()
        if value or time.monotonic() >= deadline:
            return value
        idle.fire()
        time.sleep(0.005)
