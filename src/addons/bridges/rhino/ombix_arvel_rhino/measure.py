"""Shapes and measures in millimetres, z up, without Rhino: outlines of
walls, beams and columns, the solids of roofs and stairs as profiles to
extrude or faces to join, bounds, and how a record's geometry follows a
move, rotation, scale or mirror."""
import math

LIMIT = 10000000.0


def normal(s, e):
    length = math.hypot(e[0] - s[0], e[1] - s[1])
    return (-(e[1] - s[1]) / length, (e[0] - s[0]) / length)


def add(p, d, k):
    return (p[0] + d[0] * k, p[1] + d[1] * k)


def signed_area(pts):
    total = 0.0
    for i, p in enumerate(pts):
        q = pts[(i + 1) % len(pts)]
        total += p[0] * q[1] - q[0] * p[1]
    return total / 2


def polygon_area(pts):
    return abs(signed_area(pts))


def perimeter(pts, closed=True):
    n = len(pts) if closed else len(pts) - 1
    return sum(math.hypot(pts[(i + 1) % len(pts)][0] - pts[i][0], pts[(i + 1) % len(pts)][1] - pts[i][1])
               for i in range(n))


def plan(points):
    """Protocol points ({"x", "y"}) as (x, y) tuples."""
    return [(float(p["x"]), float(p["y"])) for p in points]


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


def strip(s, e, width):
    """The rectangle of a strip of width centred on the line from s to e."""
    n = normal(s, e)
    t = width / 2.0
    return [add(s, n, t), add(e, n, t), add(e, n, -t), add(s, n, -t)]


def rectangle(center, width, depth, degrees):
    """A width (x) by depth (y) rectangle about center, turned by degrees."""
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    out = []
    for x, y in ((-width / 2, -depth / 2), (width / 2, -depth / 2), (width / 2, depth / 2), (-width / 2, depth / 2)):
        out.append((center[0] + x * c - y * s, center[1] + x * s + y * c))
    return out


def arc_length(p, q, bulge):
    """Length of the segment from p to q with an arc bulge (0 straight)."""
    chord = math.hypot(q[0] - p[0], q[1] - p[1])
    if bulge == 0:
        return chord
    theta = 4 * math.atan(abs(bulge))
    return chord / (2 * math.sin(theta / 2)) * theta


def arc_middle(p, q, bulge):
    """The point halfway along the arc from p to q: a positive bulge turns
    counter-clockwise, so the arc lies right of the chord."""
    mx, my = (p[0] + q[0]) / 2, (p[1] + q[1]) / 2
    chord = math.hypot(q[0] - p[0], q[1] - p[1])
    sagitta = bulge * chord / 2
    rx, ry = (q[1] - p[1]) / chord, -(q[0] - p[0]) / chord
    return (mx + rx * sagitta, my + ry * sagitta)


# --- roofs ------------------------------------------------------------------

def roof(kind, outline, base, pitch, ridge, thickness):
    """The roof's solid and its measures: {"pieces": [...], "area" (roof
    surface), "planArea", "top", "volume"}. A piece is {"profile": closed
    3-D polygon, "vector": extrusion} or {"faces": [3-D polygons]}. A flat
    roof is its outline raised by its thickness; a pitched roof is the
    solid under its slopes, every slope at the pitch, over the outline's
    rectangle (ridge along the longer side unless given)."""
    plan_area = polygon_area(outline)
    if kind == "flat":
        return {"pieces": [{"profile": [(x, y, base) for x, y in outline], "vector": (0.0, 0.0, thickness)}],
                "area": plan_area, "planArea": plan_area, "top": base + thickness, "volume": plan_area * thickness}
    x0, x1 = min(p[0] for p in outline), max(p[0] for p in outline)
    y0, y1 = min(p[1] for p in outline), max(p[1] for p in outline)
    along_x = (ridge or ("x" if x1 - x0 >= y1 - y0 else "y")) == "x"
    slope = math.tan(math.radians(pitch))
    length, span = (x1 - x0, y1 - y0) if along_x else (y1 - y0, x1 - x0)

    def world(a, c, z):
        """(along the ridge, across it, z) to world coordinates."""
        return (x0 + a, y0 + c, z) if along_x else (x0 + c, y0 + a, z)
    if kind == "shed":
        h = length * slope
        profile = [world(0, 0, base), world(length, 0, base), world(length, 0, base + h)]
        across = world(0, span, base)
        pieces = [{"profile": profile, "vector": (across[0] - x0, across[1] - y0, 0.0)}]
        volume = length * span * h / 2
    elif kind == "gable":
        h = span / 2 * slope
        profile = [world(0, 0, base), world(0, span, base), world(0, span / 2, base + h)]
        end = world(length, 0, base)
        pieces = [{"profile": profile, "vector": (end[0] - x0, end[1] - y0, 0.0)}]
        volume = length * span * h / 2
    else:
        h = span / 2 * slope
        if length < span:
            raise ValueError("a hip roof's ridge runs along the longer side of its outline")
        r0, r1 = world(span / 2, span / 2, base + h), world(length - span / 2, span / 2, base + h)
        c = [world(0, 0, base), world(length, 0, base), world(length, span, base), world(0, span, base)]
        faces = [list(reversed(c)), [c[0], c[1], r1, r0], [c[2], c[3], r0, r1], [c[1], c[2], r1], [c[3], c[0], r0]]
        if length == span:
            faces = [list(reversed(c)), [c[0], c[1], r0], [c[1], c[2], r0], [c[2], c[3], r0], [c[3], c[0], r0]]
        pieces = [{"faces": faces}]
        volume = span * h * (3 * length - span) / 6
    return {"pieces": pieces, "area": plan_area / math.cos(math.radians(pitch)), "planArea": plan_area,
            "top": base + h, "volume": volume}


# --- stairs -----------------------------------------------------------------

def steps(risers, rise, going):
    """Side profile (along, up) of a flight: risers steps, each with its
    tread, on a flat underside."""
    out = [(0.0, 0.0)]
    for i in range(risers):
        out += [(i * going, (i + 1) * rise), ((i + 1) * going, (i + 1) * rise)]
    return out + [(risers * going, 0.0)]


def stair(kind, origin, base, direction, turn, width, rise, risers, going):
    """The stair's solids: {"pieces", "riser", "bounds"}. Straight: one
    flight of every riser. L- and U-shaped: a first flight, a landing that
    takes the first flight's last riser, and a second flight from the
    landing, turned a quarter (L) or half (U) to the turn side."""
    h = rise / risers
    d = (math.cos(math.radians(direction)), math.sin(math.radians(direction)))
    side = 1.0 if turn != "right" else -1.0
    left = (-d[1] * side, d[0] * side)
    pieces = []

    def flight(start, way, n, z0):
        """n risers from start (on the centre line) along way, at z0."""
        across = (-way[1], way[0])
        corner = add(start, across, -width / 2)
        profile = [(corner[0] + way[0] * a, corner[1] + way[1] * a, base + z0 + z) for a, z in steps(n, h, going)]
        pieces.append({"profile": profile, "vector": (across[0] * width, across[1] * width, 0.0)})

    def landing(corners, top):
        pieces.append({"profile": [(x, y, base) for x, y in corners], "vector": (0.0, 0.0, top)})

    o = (float(origin[0]), float(origin[1]))
    if kind == "straight" or risers < 2:
        flight(o, d, risers, 0.0)
    else:
        first = risers // 2
        second = risers - first
        if first > 1:
            flight(o, d, first - 1, 0.0)
        near = add(o, d, (first - 1) * going)
        far = add(near, d, width)
        if kind == "l_shaped":
            landing([add(near, left, -width / 2), add(far, left, -width / 2), add(far, left, width / 2),
                     add(near, left, width / 2)], first * h)
            middle = add(near, d, width / 2)
            flight(add(middle, left, width / 2), left, second, first * h)
        else:
            landing([add(near, left, -width / 2), add(far, left, -width / 2), add(far, left, 1.5 * width),
                     add(near, left, 1.5 * width)], first * h)
            flight(add(near, left, width), (-d[0], -d[1]), second, first * h)
    pts = [p for piece in pieces for p in piece["profile"]]
    pts += [(p[0] + piece["vector"][0], p[1] + piece["vector"][1], p[2]) for piece in pieces for p in piece["profile"]]
    lo = [min(p[k] for p in pts) for k in range(3)]
    hi = [max(p[k] for p in pts) for k in range(3)]
    return {"pieces": pieces, "riser": h,
            "bounds": {"min": dict(zip("xyz", lo)), "max": dict(zip("xyz", hi))}}


def solid_volume(pieces):
    """The volume of extruded pieces (profile area across its extrusion)."""
    total = 0.0
    for p in pieces:
        prof = p["profile"]
        n = [0.0, 0.0, 0.0]
        for i, a in enumerate(prof):
            b = prof[(i + 1) % len(prof)]
            n[0] += (a[1] - b[1]) * (a[2] + b[2])
            n[1] += (a[2] - b[2]) * (a[0] + b[0])
            n[2] += (a[0] - b[0]) * (a[1] + b[1])
        total += abs(sum(n[k] / 2 * p["vector"][k] for k in range(3)))
    return total


# --- changes of a record ------------------------------------------------------

PLAN_POINTS = ("start", "end", "position", "origin", "center")
PLAN_LISTS = ("boundary", "outline", "points")
LENGTHS = ("height", "thickness", "width", "depth", "radius", "going", "rise", "riser", "length", "perimeter",
           "value", "sill")
LEVELS = ("base", "top", "elevation")


def motion(action, p):
    """(plan point function, degrees turned, scale factor, mirrored, z
    shift) of a change, from its arguments in millimetres."""
    if action in ("move", "copy"):
        v = p["vector"]
        dx, dy, dz = float(v["x"]), float(v["y"]), float(v.get("z", 0))
        return (lambda q: (q[0] + dx, q[1] + dy)), 0.0, 1.0, False, dz
    if action == "rotate":
        bx, by = float(p["base"]["x"]), float(p["base"]["y"])
        a = math.radians(float(p["angle"]))
        c, s = math.cos(a), math.sin(a)
        return (lambda q: (bx + (q[0] - bx) * c - (q[1] - by) * s, by + (q[0] - bx) * s + (q[1] - by) * c)), \
            float(p["angle"]), 1.0, False, 0.0
    if action == "scale":
        bx, by = float(p["base"]["x"]), float(p["base"]["y"])
        f = float(p["factor"])
        return (lambda q: (bx + (q[0] - bx) * f, by + (q[1] - by) * f)), 0.0, f, False, 0.0
    ax, ay = float(p["axis"]["start"]["x"]), float(p["axis"]["start"]["y"])
    ux, uy = float(p["axis"]["end"]["x"]) - ax, float(p["axis"]["end"]["y"]) - ay
    n = ux * ux + uy * uy

    def mirror(q):
        t = ((q[0] - ax) * ux + (q[1] - ay) * uy) / n
        return (2 * (ax + t * ux) - q[0], 2 * (ay + t * uy) - q[1])
    return mirror, 0.0, 1.0, True, 0.0


def moved(rec, action, p):
    """The record after the change: its plan points, lengths, elevations,
    angles and bounds follow the geometry."""
    fn, turn, f, mirrored, dz = motion(action, p)
    out = dict(rec)
    for k in PLAN_POINTS:
        if isinstance(rec.get(k), (list, tuple)) and len(rec[k]) == 2:
            out[k] = list(fn(rec[k]))
    for k in PLAN_LISTS:
        if isinstance(rec.get(k), list):
            out[k] = [list(fn(q)) for q in rec[k]]
    for k in LENGTHS:
        if isinstance(rec.get(k), (int, float)) and not isinstance(rec.get(k), bool):
            out[k] = rec[k] * f
    for k in LEVELS:
        if isinstance(rec.get(k), (int, float)) and not isinstance(rec.get(k), bool):
            out[k] = rec[k] * f + dz
    for k in ("area", "planArea"):
        if isinstance(rec.get(k), (int, float)):
            out[k] = rec[k] * f * f
    for k in ("rotation", "direction"):
        if isinstance(rec.get(k), (int, float)):
            out[k] = -rec[k] if mirrored else rec[k] + turn
    b = rec.get("bounds")
    if isinstance(b, dict):
        lo, hi = b["min"], b["max"]
        corners = [fn((x, y)) for x in (lo["x"], hi["x"]) for y in (lo["y"], hi["y"])]
        out["bounds"] = box(corners, lo["z"] * f + dz, hi["z"] * f + dz)
    return out
