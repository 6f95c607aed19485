"""The stand-in document's geometry, so that what the add-in made can be
measured: solids are closed polyhedra (lists of planar faces, each a list
of 3-D points), curves are point chains with their exact length, and a
Boolean difference keeps the volume it removed. Only vertical prisms can be
cut (an opening through a wall): the volume taken away is the prism of the
two plan outlines' overlap over the heights they share."""
import math

EPS = 1e-9


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def newell(poly):
    """The polygon's area vector (normal times area)."""
    n = [0.0, 0.0, 0.0]
    for i, p in enumerate(poly):
        q = poly[(i + 1) % len(poly)]
        n[0] += (p[1] - q[1]) * (p[2] + q[2])
        n[1] += (p[2] - q[2]) * (p[0] + q[0])
        n[2] += (p[0] - q[0]) * (p[1] + q[1])
    return (n[0] / 2, n[1] / 2, n[2] / 2)


def face_area(poly):
    n = newell(poly)
    return math.sqrt(dot(n, n))


def centroid(points):
    k = float(len(points))
    return tuple(sum(p[i] for p in points) / k for i in range(3))


def extrusion(profile, vector):
    """The faces of a closed planar profile moved along vector, outward."""
    profile = [tuple(map(float, p)) for p in profile]
    if len(profile) > 1 and profile[0] == profile[-1]:
        profile = profile[:-1]
    if dot(newell(profile), vector) < 0:
        profile = list(reversed(profile))
    top = [add(p, vector) for p in profile]
    faces = [list(reversed(profile)), top]
    for i, a in enumerate(profile):
        b = profile[(i + 1) % len(profile)]
        faces.append([a, b, add(b, vector), add(a, vector)])
    return faces


def outward(faces):
    """Faces turned to face away from the centre (for convex solids whose
    faces came one by one)."""
    c = centroid([p for f in faces for p in f])
    out = []
    for f in faces:
        if dot(newell(f), sub(centroid(f), c)) < 0:
            f = list(reversed(f))
        out.append(f)
    return out


def volume(faces):
    """Volume enclosed by outward faces (divergence theorem over fans)."""
    total = 0.0
    for f in faces:
        p0 = f[0]
        for i in range(1, len(f) - 1):
            total += dot(p0, cross(f[i], f[i + 1]))
    return total / 6.0


def bounds(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    zs = [p[2] for p in points]
    return (min(xs), min(ys), min(zs)), (max(xs), max(ys), max(zs))


def vertical_prism(faces):
    """(plan outline, bottom, top) when the faces bound a vertical prism,
    else None."""
    flat = [f for f in faces if max(p[2] for p in f) - min(p[2] for p in f) < EPS]
    if len(flat) != 2:
        return None
    lo, hi = sorted(flat, key=lambda f: f[0][2])
    for f in faces:
        if f is lo or f is hi:
            continue
        if abs(newell(f)[2]) > EPS * max(1.0, face_area(f)):
            return None
    return [(p[0], p[1]) for p in lo], lo[0][2], hi[0][2]


def _ccw(poly):
    s = sum(p[0] * q[1] - q[0] * p[1] for p, q in zip(poly, poly[1:] + poly[:1]))
    return poly if s > 0 else list(reversed(poly))


def clip(subject, window):
    """Sutherland-Hodgman: the part of subject inside the convex window."""
    out = _ccw(list(subject))
    window = _ccw(list(window))
    for i, a in enumerate(window):
        b = window[(i + 1) % len(window)]
        inside = lambda p: (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) >= -EPS
        src, out = out, []
        for j, p in enumerate(src):
            q = src[(j + 1) % len(src)]
            if inside(q):
                if not inside(p):
                    out.append(_cut(p, q, a, b))
                out.append(q)
            elif inside(p):
                out.append(_cut(p, q, a, b))
        if not out:
            return []
    return out


def _cut(p, q, a, b):
    dx, dy = q[0] - p[0], q[1] - p[1]
    ex, ey = b[0] - a[0], b[1] - a[1]
    t = ((a[0] - p[0]) * ey - (a[1] - p[1]) * ex) / (dx * ey - dy * ex)
    return (p[0] + t * dx, p[1] + t * dy)


def plan_area(poly):
    return abs(sum(p[0] * q[1] - q[0] * p[1] for p, q in zip(poly, poly[1:] + poly[:1]))) / 2


def overlap_volume(a_faces, b_faces):
    """The volume two vertical prisms share; None when either is not one."""
    a, b = vertical_prism(a_faces), vertical_prism(b_faces)
    if a is None or b is None:
        return None
    height = min(a[2], b[2]) - max(a[1], b[1])
    if height <= 0:
        return 0.0
    shared = clip(a[0], b[0])
    return plan_area(shared) * height if len(shared) >= 3 else 0.0


def polyline_length(points):
    return sum(math.dist(p, q) for p, q in zip(points, points[1:]))


def arc_through(a, m, b):
    """Length of the circular arc from a through m to b (plan points)."""
    ax, ay = a[0], a[1]
    bx, by = m[0], m[1]
    cx, cy = b[0], b[1]
    d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by))
    if abs(d) < EPS:
        return math.dist(a, b)
    ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / d
    uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / d
    r = math.hypot(ax - ux, ay - uy)
    chord = math.dist(a[:2], b[:2])
    half = math.asin(min(1.0, chord / (2 * r)))
    # The arc through m is the long one when m lies on the far side of the chord from the centre.
    side_m = (b[0] - a[0]) * (m[1] - a[1]) - (b[1] - a[1]) * (m[0] - a[0])
    side_c = (b[0] - a[0]) * (uy - a[1]) - (b[1] - a[1]) * (ux - a[0])
    angle = 2 * half if side_m * side_c < 0 else 2 * math.pi - 2 * half
    return r * angle
