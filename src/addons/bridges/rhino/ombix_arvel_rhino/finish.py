"""Finishing a model for presentation, without Rhino: which steps run,
the layer each element goes to, the north direction, the title block's
text and place, the north arrow's outline, and where the room lights go.
All in millimetres, z up."""
import math

SWITCHES = ("layers", "units", "titleBlock", "geolocation", "lights", "site", "northArrow", "views", "purge",
            "properties", "sun")
# Layer of each kind of element below its level's layer.
KIND_LAYERS = {"wall": "Walls", "opening": "Walls", "room": "Rooms", "dimension": "Annotation", "slab": "Slabs",
               "railing": "Slabs", "roof": "Roofs", "stair": "Stairs", "component": "Components",
               "column": "Structure", "beam": "Structure", "footing": "Structure", "polyline": "Drawing",
               "circle": "Drawing", "text": "Annotation", "hatch": "Drawing"}
ARROW = 1000.0
LIGHT_BELOW_CEILING = 300.0


def switched_on(args):
    """The finishing steps to run: every switch is on unless set false."""
    given = args.get("switches") or {}
    return [s for s in SWITCHES if given.get(s, True) is not False]


def element_layer(level_name, kind):
    return "%s::%s" % (level_name, KIND_LAYERS.get(kind, "Other"))


def north(angle):
    """The unit vector of true north, angle degrees clockwise from +Y."""
    a = math.radians(float(angle))
    return (math.sin(a), math.cos(a), 0.0)


def corner(plot, bounds):
    """Where the title block and north arrow go: beside the plot's lower
    left corner, else the model's, else the origin."""
    if plot:
        return min(p[0] for p in plot), min(p[1] for p in plot)
    if bounds:
        return bounds["min"]["x"], bounds["min"]["y"]
    return 0.0, 0.0


def title_text(args):
    lines = [t for t in (args.get("title"), args.get("description")) if t]
    return "\n".join(lines)


def arrow(at, angle):
    """A closed arrow outline of ARROW millimetres pointing north from at,
    and the place of its "N"."""
    n = north(angle)
    e = (n[1], -n[0])
    x, y = at
    tip = (x + n[0] * ARROW, y + n[1] * ARROW)
    shape = [(x + e[0] * ARROW / 4, y + e[1] * ARROW / 4), tip, (x - e[0] * ARROW / 4, y - e[1] * ARROW / 4),
             (x + n[0] * ARROW / 4, y + n[1] * ARROW / 4)]
    label = (x + n[0] * ARROW * 1.2, y + n[1] * ARROW * 1.2)
    return shape, label


def light_points(rooms, levels):
    """(room name, point) of a light in the middle of each room with a plan
    box, just below its storey's ceiling."""
    by_id = {lv["id"]: lv for lv in levels}
    out = []
    for r in rooms:
        b = r.get("bbox")
        lv = by_id.get(r.get("level"))
        if not b or not lv:
            continue
        z = float(lv["elevation"]) + float(lv.get("height", 3000)) - LIGHT_BELOW_CEILING
        out.append((r["name"], ((b["min"]["x"] + b["max"]["x"]) / 2, (b["min"]["y"] + b["max"]["y"]) / 2, z)))
    return out
