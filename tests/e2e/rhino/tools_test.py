"""Every tool of the protocol through the running helper to the Rhino
add-in on the stand-in document, in metres so that every length passes
through the document's units: each answer has passed the helper's own
answer validation (a malformed one would come back "internal"), and the
stand-in's geometry afterwards shows what the tool did. Then batches of
the batchable tools, and the add-in's pure layer on its own."""
import base64
import copy
import json
import math
import os
import struct
import unittest

from support import SOURCE, FakeClock, Home
import shapes
import standin

from ombix_arvel_rhino import measure, startup
from ombix_arvel_rhino import takeoff as quantities
from ombix_arvel_rhino.adapter import Adapter

M = 0.001  # document units (metres) per millimetre
BOX = [{"x": 0, "y": 0}, {"x": 6000, "y": 0}, {"x": 6000, "y": 4000}, {"x": 0, "y": 4000}]


def corpus(name):
    with open(os.path.join(SOURCE, "src/protocol/testdata/requests", name + ".json"), encoding="utf-8") as f:
        r = json.load(f)
    r["app"] = "rhino"
    r["args"].pop("levelId", None)
    return r["args"]


def obj_of(rec_id):
    """The stand-in object that carries the record of this id."""
    for o in standin.doc.objects.values():
        text = o["text"].get("ombix.record")
        if text and json.loads(text)["id"] == rec_id:
            return o
    return None


def volume(rec_id):
    return standin.volume_of(obj_of(rec_id))


def bounds(rec_id):
    lo, hi = standin.bounds_of(obj_of(rec_id))
    return [round(v, 6) for v in lo + hi]


def levels(rec_id):
    """Heights of the solid's horizontal faces."""
    return sorted({round(f[0][2], 6) for f in obj_of(rec_id)["geometry"]["faces"]
                   if max(p[2] for p in f) - min(p[2] for p in f) < 1e-9})


def snapshot():
    d = standin.doc
    return copy.deepcopy((d.objects, d.order, d.user_text, d.layers, d.blocks, d.materials))


class ToolTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        standin.reset()
        standin.doc.unit_scale = M
        cls.home = Home()
        cls.home.start_helper(cls.home.relay())
        cls.addin = startup.AddIn(Adapter(), env=cls.home.env(), clock=FakeClock())
        cls.addin.start()
        if not standin.run_until(lambda: cls.addin.client.status == "connected", 15):
            raise AssertionError("the add-in did not connect")
        if not standin.run_until(lambda: cls.home.relay_get("/state")["online"], 15):
            raise AssertionError("the helper did not reach the relay")
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        cls.addin.client.disconnect()
        cls.home.close()

    def setUp(self):
        standin.doc = standin.Doc()
        standin.doc.unit_scale = M
        standin.on.clear()
        standin.fail_on.clear()

    def send(self, body):
        return self.home.send(body)

    def req(self, tool, args):
        ToolTableTest.n += 1
        return {"v": 1, "id": "t-%d" % self.n, "app": "rhino", "tool": tool, "args": args, "confirmed": True}

    def call(self, tool, args, ok=True):
        r = self.send(self.req(tool, args))
        self.assertEqual(r["ok"], ok, (tool, r))
        if not ok:
            return r["error"]
        self.assertIn("entityCount", r["summary"])
        return r["result"]

    def test_every_tool_on_the_stand_in_model(self):
        ids = {}
        ids["level"] = self.call("create_level", {"name": "Ground floor", "elevation": 0, "height": 3000})["id"]
        self.assertIn("ombix.level." + ids["level"], standin.doc.user_text)

        # A wall 5,000 x 3,000 x 200 mm: 3 m3 in a document in metres.
        ids["wall"] = self.call("create_wall", {"start": {"x": 0, "y": 0}, "end": {"x": 5000, "y": 0},
                                                "height": 3000, "thickness": 200})["id"]
        self.assertAlmostEqual(volume(ids["wall"]), 3.0, 9)
        self.assertEqual(bounds(ids["wall"]), [0, -0.1, 0, 5, 0.1, 3])
        ids["wall2"] = self.call("create_wall", {"start": {"x": 0, "y": 4000}, "end": {"x": 4000, "y": 4000},
                                                 "height": 3000, "thickness": 200})["id"]
        door = self.call("add_opening", {"wallId": ids["wall2"], "type": "door", "width": 900, "height": 2100,
                                         "offset": 1000})
        ids["door"] = door["id"]
        self.assertAlmostEqual(volume(ids["wall2"]), 4 * 3 * 0.2 - 0.9 * 2.1 * 0.2, 9, "the door is cut out")
        room = self.call("create_room", {"name": "Hall", "boundary": BOX})
        self.assertEqual(room["area"], 24e6)
        self.assertAlmostEqual(shapes.face_area(obj_of(room["id"])["geometry"]["faces"][0]), 24.0, 9)
        self.assertEqual(self.call("add_dimension", {"start": {"x": 0, "y": 0}, "end": {"x": 3000, "y": 4000}})
                         ["value"], 5000)

        # A slab over a closed outline has its area, and its railing runs along edge 0.
        slab = self.call("create_slab", {"kind": "balcony", "boundary": BOX, "top": 3000, "thickness": 200,
                                         "railing": {"edges": [0], "height": 1100}})
        ids["slab"] = slab["id"]
        self.assertEqual(slab["area"], 24e6)
        self.assertAlmostEqual(volume(ids["slab"]), 24 * 0.2, 9)
        self.assertEqual(bounds(ids["slab"]), [0, 0, 2.8, 6, 4, 3])
        rails = [json.loads(o["text"]["ombix.record"]) for o in standin.doc.objects.values()
                 if '"railing"' in o["text"].get("ombix.record", "")]
        self.assertEqual([(r["slabId"], r["length"]) for r in rails], [(ids["slab"], 6000.0)])

        # Roofs: the solid under the slopes, at the pitch.
        h = 2 * math.tan(math.radians(30))
        gable = self.call("create_roof", {"type": "gable", "outline": BOX, "base": 3000, "pitch": 30, "ridge": "x"})
        self.assertAlmostEqual(volume(gable["id"]), 6 * 4 * h / 2, 9)
        self.assertEqual(bounds(gable["id"]), [0, 0, 3, 6, 4, round(3 + h, 6)])
        hip = self.call("create_roof", {"type": "hip", "outline": BOX, "base": 3000, "pitch": 30})
        self.assertAlmostEqual(volume(hip["id"]), 4 * h * (3 * 6 - 4) / 6, 9)
        shed = self.call("create_roof", {"type": "shed", "outline": BOX, "base": 3000, "pitch": 10, "ridge": "y"})
        self.assertAlmostEqual(bounds(shed["id"])[5], 3 + 4 * math.tan(math.radians(10)), 6)
        flat = self.call("create_roof", corpus("17_create_roof_flat"))
        self.assertAlmostEqual(volume(flat["id"]), (8 * 3 + 3.5 * 4) * 0.2, 9)

        # A stair's risers follow its rise: 16 of 175 mm up to 2,800 mm.
        stair = self.call("create_stair", {"type": "straight", "origin": {"x": 10000, "y": 0}, "base": 0,
                                           "direction": 90, "width": 1000, "rise": 2800, "risers": 16, "going": 280})
        ids["stair"] = stair["id"]
        self.assertEqual(levels(stair["id"]), [round(i * 0.175, 6) for i in range(17)])
        self.assertAlmostEqual(volume(stair["id"]), 1.0 * 0.28 * 0.175 * sum(range(1, 17)), 9)
        self.assertEqual(bounds(stair["id"])[:2] + bounds(stair["id"])[3:5], [9.5, 0, 10.5, 16 * 0.28])
        for kind in ("l_shaped", "u_shaped"):
            turned = self.call("create_stair", dict(corpus("18_create_stair"), type=kind))
            steps = levels(turned["id"])
            self.assertEqual(steps[-1], 2.8, kind)
            self.assertTrue(all(abs(z / 0.175 - round(z / 0.175)) < 1e-6 for z in steps), (kind, steps))

        ids["column"] = self.call("create_column", dict(corpus("40_create_column"), material="concrete"))["id"]
        self.assertAlmostEqual(volume(ids["column"]), 0.3 * 0.3 * 3, 9)
        self.assertIsNotNone(obj_of(ids["column"])["material"])
        ids["beam"] = self.call("create_beam", {"start": {"x": 0, "y": 0}, "end": {"x": 6000, "y": 0},
                                                "width": 300, "depth": 500})["id"]
        self.assertEqual(bounds(ids["beam"]), [0, -0.15, 2.5, 6, 0.15, 3], "under the storey's top")
        ids["footing"] = self.call("create_footing", corpus("42_create_footing"))["id"]
        self.assertEqual(bounds(ids["footing"]), [-0.6, -0.6, -0.8, 0.6, 0.6, -0.3])
        comp = self.call("place_component", corpus("22_place_component_minimal"))
        self.assertEqual(obj_of(comp["id"])["kind"], "instance")
        self.assertEqual(self.call("apply_material", {"ids": [ids["wall"]], "material": {"id": "brick_red",
                                                                                        "color": "#aa2200"}}),
                         {"applied": 1})
        self.assertEqual(standin.doc.materials[obj_of(ids["wall"])["material"]]["color"], (170, 34, 0))
        # Only some faces: their colour, face by face (Rhino reverses some faces against their surfaces).
        teal = {"id": "teal", "color": "#008080"}
        self.assertEqual(self.call("apply_material", {"ids": [ids["slab"], ids["beam"], comp["id"]],
                                                      "material": teal, "faces": "top"}), {"applied": 3})
        painted = obj_of(ids["slab"])["geometry"]
        self.assertEqual([[round(p[2], 9) for p in painted["faces"][i]] for i in painted["face_colors"]], [[3.0] * 4])
        self.assertEqual(set(painted["face_colors"].values()), {(0, 128, 128)})
        self.assertIsNone(obj_of(ids["slab"])["material"], "the render material stays the object's")
        self.assertIsNotNone(obj_of(comp["id"])["material"], "a block instance is painted whole")
        self.assertEqual(self.call("apply_material", {"ids": [ids["wall2"]], "material": teal, "faces": "sides"}),
                         {"applied": 1})
        self.assertEqual(len(obj_of(ids["wall2"])["geometry"]["face_colors"]), 4)
        self.assertEqual(self.call("apply_material", {"ids": [room["id"]], "material": teal, "faces": "sides"}),
                         {"applied": 0}, "a flat room has no side faces")

        # Layers, 2-D drawing and annotation.
        self.assertEqual(self.call("create_layer", corpus("26_create_layer")), {"name": "A-WALL-FULL",
                                                                                "created": True})
        self.assertEqual(standin.doc.layers["A-WALL-FULL"], {"color": (255, 0, 0), "linetype": "Dashed"})
        self.assertFalse(self.call("create_layer", {"name": "A-WALL-FULL", "color": "#0000ff"})["created"])
        self.assertEqual(standin.doc.layers["A-WALL-FULL"]["color"], (0, 0, 255))
        bad = self.call("create_layer", {"name": "X", "linetype": "ZIGZAG"}, ok=False)
        self.assertEqual(bad["code"], "invalid_args")
        self.assertNotIn("X", standin.doc.layers)
        arc = self.call("draw_polyline", {"points": [{"x": 0, "y": 0}, {"x": 1000, "y": 0}, {"x": 1000, "y": 1000}],
                                          "bulges": [0, 1], "layer": "A-ANNO", "color": "#00ff00", "width": 0.35})
        ids["arc"] = arc["id"]
        curve = obj_of(arc["id"])
        self.assertAlmostEqual(curve["geometry"]["length"], 1 + math.pi / 2, 9, "a line and a half circle")
        self.assertEqual((curve["layer"], curve["color"], curve["print_width"]), ("A-ANNO", (0, 255, 0), 0.35))
        ids["square"] = self.call("draw_polyline", corpus("28_draw_polyline_closed"))["id"]
        self.assertTrue(obj_of(ids["square"])["geometry"]["closed"])
        ids["circle"] = self.call("draw_circle", corpus("29_draw_circle"))["id"]
        self.assertEqual(obj_of(ids["circle"])["geometry"]["radius"], 0.25)
        text = obj_of(self.call("add_text", corpus("30_add_text"))["id"])
        self.assertEqual((text["geometry"]["text"], text["geometry"]["height"], text["geometry"]["justification"],
                          text["layer"]), ("Kitchen\nآشپزخانه", 0.25, 2, "A-ANNO-TEXT"))
        ids["hatch"] = self.call("add_hatch", corpus("31_add_hatch"))["id"]
        self.assertEqual(obj_of(ids["hatch"])["geometry"]["pattern"], "Hatch1")
        unknown = self.call("add_hatch", dict(corpus("31_add_hatch"), pattern="BRICK"), ok=False)
        self.assertEqual(unknown["code"], "invalid_args")
        self.assertIn("Rhino has no hatch pattern BRICK", unknown["message"])

        # Queries and take-off read what the model holds.
        found = self.call("query_drawing", {"kind": "circle"})
        self.assertEqual([(e["id"], e["layer"]) for e in found["entities"]], [(ids["circle"], "A-ANNO")])
        window = self.call("query_drawing", {"kind": "solid", "within": {"min": {"x": -700, "y": -700},
                                                                          "max": {"x": 700, "y": 700}}})
        self.assertEqual([e["id"] for e in window["entities"]], [ids["footing"]])
        some = self.call("query_drawing", {"limit": 2})
        self.assertEqual((len(some["entities"]), some["truncated"]), (2, True))
        self.assertEqual(self.call("classify", {"ids": [ids["wall"], ids["door"]], "category": "wall",
                                                "props": {"fireRating": "REI 60", "loadBearing": True}}),
                         {"classified": 2})
        self.assertEqual(json.loads(obj_of(ids["wall"])["text"]["ombix.record"])["props"]["fireRating"], "REI 60")
        items = {i["id"]: i for i in self.call("takeoff", {"limit": 1000})["items"]}
        q = items[ids["wall"]]["quantities"]
        self.assertEqual((q["area"], q["length"], q["height"]), (15e6, 5000, 3000), "15 m2")
        self.assertAlmostEqual(q["volume"], 3e9, 0)
        self.assertAlmostEqual(items[ids["wall2"]]["quantities"]["area"], 12e6 - 900 * 2100, 6)
        self.assertAlmostEqual(items[ids["wall2"]]["quantities"]["volume"], (12e6 - 900 * 2100) * 200, 0)
        self.assertEqual((items[ids["slab"]]["quantities"]["area"], items[ids["stair"]]["quantities"]["risers"],
                          items[ids["stair"]]["quantities"]["riser"]), (24e6, 16, 175))
        self.assertAlmostEqual(items[ids["hatch"]]["quantities"]["area"], 24e6, 3)
        self.assertAlmostEqual(items[ids["arc"]]["quantities"]["length"], 1000 + 500 * math.pi, 6)
        self.assertAlmostEqual(items[ids["circle"]]["quantities"]["area"], math.pi * 250 ** 2, 3)
        self.assertEqual(items[ids["door"]]["kind"], "wall", "its classification")
        obj_of(ids["arc"])["hidden"] = True
        obj_of(ids["hatch"])["selected"] = True
        self.assertNotIn(ids["arc"], [i["id"] for i in self.call("takeoff", {"limit": 1000})["items"]])
        self.assertIn(ids["arc"], [i["id"] for i in self.call("takeoff", {"includeHidden": True,
                                                                         "limit": 1000})["items"]])
        self.assertEqual([i["id"] for i in self.call("takeoff", {"scope": "selection"})["items"]], [ids["hatch"]])
        obj_of(ids["arc"])["hidden"] = obj_of(ids["hatch"])["selected"] = False
        paged = self.call("takeoff", {"offset": 3, "limit": 2})
        self.assertEqual((len(paged["items"]), paged["total"]), (2, len(items)))

        # Changes follow the geometry, and the record with it.
        self.assertEqual(self.call("modify_entities", {"ids": [ids["column"]], "action": "move",
                                                       "vector": {"x": 1000, "y": 0, "z": 500}})["count"], 1)
        self.assertEqual(bounds(ids["column"])[2], 0.5)
        rotated = self.call("modify_entities", {"ids": [ids["wall"]], "action": "rotate", "base": {"x": 0, "y": 0},
                                                "angle": 90})
        self.assertEqual(rotated["ids"], [ids["wall"]])
        self.assertEqual(bounds(ids["wall"]), [-0.1, 0, 0, 0.1, 5, 3])
        window = {"min": {"x": -200, "y": -200}, "max": {"x": 200, "y": 5200}}
        self.assertIn(ids["wall"], [e["id"] for e in self.call("query_drawing", {"within": window})["entities"]])
        copied = self.call("modify_entities", {"ids": [ids["wall2"]], "action": "copy",
                                               "vector": {"x": 0, "y": 2000}})["ids"]
        self.assertNotEqual(copied, [ids["wall2"]])
        self.assertAlmostEqual(volume(copied[0]), volume(ids["wall2"]), 9)
        self.assertEqual(bounds(copied[0])[1], 5.9)
        later = self.call("add_opening", {"wallId": copied[0], "type": "window", "width": 1000, "height": 1000,
                                          "offset": 2500})
        self.assertTrue(later["id"])
        self.call("modify_entities", {"ids": [ids["footing"]], "action": "scale", "base": {"x": 0, "y": 0},
                                      "factor": 2})
        self.assertAlmostEqual(volume(ids["footing"]), 8 * 1.2 * 1.2 * 0.5, 9)
        self.call("modify_entities", {"ids": [ids["beam"]], "action": "mirror",
                                      "axis": {"start": {"x": -1000, "y": 0}, "end": {"x": -1000, "y": 1}}})
        self.assertEqual(bounds(ids["beam"])[:4:3], [-8, -2])
        self.call("modify_entities", {"ids": [ids["arc"], ids["circle"]], "action": "set_layer", "layer": "Plan"})
        self.assertEqual([obj_of(i)["layer"] for i in (ids["arc"], ids["circle"])], ["Plan", "Plan"])
        self.call("modify_entities", {"ids": [ids["slab"]], "action": "set_color", "color": "#123456"})
        self.assertEqual(obj_of(ids["slab"])["color"], (0x12, 0x34, 0x56))
        whole = self.call("modify_entities", {"ids": [ids["door"]], "action": "move", "vector": {"x": 1, "y": 1}},
                          ok=False)
        self.assertEqual(whole["code"], "conflict")

        # Delete, then undo: the model as it was.
        before = snapshot()
        self.assertEqual(self.call("delete_entities", {"ids": [ids["wall2"], ids["circle"], ids["level"]]}),
                         {"deleted": 3})
        self.assertIsNone(obj_of(ids["wall2"]))
        self.assertNotIn("ombix.level." + ids["level"], standin.doc.user_text)
        self.assertEqual(self.call("delete_entities", {"ids": [ids["door"]]}, ok=False)["code"], "not_found",
                         "the door went with its wall")
        self.assertEqual(self.call("undo", {}), {"undone": 1})
        self.assertEqual(snapshot(), before)

        summary = self.call("get_geometry_summary", {})
        self.assertEqual(summary["counts"]["wall"], 3)
        listed = self.call("list_entities", {"kind": "roof"})
        self.assertEqual(listed["total"], 4)
        exported = self.call("export", {"format": "3dm", "filename": "table"})
        self.assertTrue(os.path.isfile(exported["path"]))

        # Finishing: levels, rooms, layers, site, north arrow, title, lights, views, purge, then the settings,
        # and millimetres as the units, the geometry scaled with them.
        ground = {"id": ids["level"], "name": "Ground floor", "elevation": 0, "height": 3000}
        args = dict(corpus("23_finish_model"), levels=[ground, {"id": "L2", "name": "First floor", "elevation": 3000}])
        args["rooms"] = [dict(args["rooms"][0], level=ids["level"]), dict(args["rooms"][1], level="L2")]
        plain = self.call("render_scenes", {"width": 64, "height": 64})
        self.assertEqual(([i["scene"] for i in plain["images"]], plain["total"]), (["Perspective"], 1),
                         "without named views, the perspective view")
        finished = self.call("finish_model", args)
        self.assertIn("style modern: this add-in keeps the surfaces as they are painted", finished["skipped"])
        self.assertIn("room Bedroom: no plan box to draw it from", finished["skipped"])
        self.assertIn("sun: switched off", finished["skipped"])
        self.assertIn("units: millimetres", finished["done"])
        self.assertEqual(standin.doc.unit_scale, 1.0)
        self.assertAlmostEqual(volume(ids["wall"]), 3e9, 0)
        self.assertEqual(bounds(ids["slab"]), [0, 0, 2800, 6000, 4000, 3000])
        self.assertEqual(obj_of(ids["wall"])["layer"], "Ground floor::Walls")
        self.assertEqual(obj_of(ids["column"])["layer"], "Ground floor::Structure")
        self.assertNotIn("A-WALL-FULL", standin.doc.layers, "an empty layer is purged")
        self.assertIn("B", standin.doc.blocks, "a definition in use stays")
        lights = [o for o in standin.doc.objects.values() if o["kind"] == "light"]
        self.assertEqual([(o["name"], o["geometry"]["point"]) for o in lights], [("Kitchen", (2000, 1500, 2700))])
        self.assertEqual(standin.doc.settings["notes"], "Villa Arvel\nTwo storeys.\nGarden to the south.")
        earth = standin.doc.settings["earth"]
        self.assertEqual((earth["EarthBasepointLatitude"], earth["Name"]), (35.6892, "Tehran"))
        self.assertAlmostEqual(earth["ModelNorth"][0], math.sin(math.radians(-12.5)), 9)
        self.assertEqual(sorted(standin.doc.named_views), ["Ground floor", "Model"])
        self.assertEqual(sum(1 for e in self.call("list_entities", {"kind": "room"})["entities"]), 2)
        upstairs = self.call("create_wall", {"levelId": "L2", "start": {"x": 0, "y": 0}, "end": {"x": 1000, "y": 0},
                                             "height": 3000, "thickness": 200})
        self.assertEqual((obj_of(upstairs["id"])["layer"], bounds(upstairs["id"])[2]), ("First floor", 3000),
                         "its level's layer, made again after the purge took it while it was empty")
        self.assertTrue(self.call("finish_model", corpus("24_finish_model_minimal"))["done"])

        # Pictures of the named views, a page at a time.
        pictures = self.call("render_scenes", {"width": 320, "height": 200})
        self.assertEqual(([i["scene"] for i in pictures["images"]], pictures["total"]), (["Ground floor", "Model"], 2))
        pngs = [base64.b64decode(i["png"]) for i in pictures["images"]]
        for png in pngs:
            self.assertEqual((png[:8], struct.unpack(">II", png[16:24])), (b"\x89PNG\r\n\x1a\n", (320, 200)))
        self.assertNotEqual(pngs[0], pngs[1], "each from its own view")
        second = self.call("render_scenes", {"scenes": ["Model", "Ground floor"], "offset": 1, "limit": 1})
        self.assertEqual(([i["scene"] for i in second["images"]], second["total"]), (["Ground floor"], 2))
        self.assertEqual(self.call("render_scenes", {"scenes": ["Garden"]}, ok=False)["code"], "not_found")

    def test_batches_of_the_batchable_tools_and_a_failing_item_leaves_nothing(self):
        batch = [self.req("create_wall", {"start": {"x": 0, "y": 0}, "end": {"x": 5000, "y": 0}, "height": 3000,
                                          "thickness": 200}),
                 self.req("create_room", {"name": "Hall", "boundary": BOX}),
                 self.req("add_dimension", {"start": {"x": 0, "y": 0}, "end": {"x": 6000, "y": 0}}),
                 self.req("place_component", corpus("22_place_component_minimal")),
                 self.req("create_column", corpus("40_create_column")),
                 self.req("create_beam", corpus("41_create_beam")),
                 self.req("create_footing", corpus("42_create_footing")),
                 self.req("list_entities", {}),
                 self.req("get_geometry_summary", {})]
        replies = self.send(batch)
        self.assertEqual([r["ok"] for r in replies], [True] * 9, replies)
        self.assertEqual(replies[7]["result"]["total"], 7)
        self.assertEqual(replies[8]["result"]["counts"], {"wall": 1, "room": 1, "dimension": 1, "component": 1,
                                                          "column": 1, "beam": 1, "footing": 1})

        # The column's extrusion fails inside Rhino: its half-made curve and surface go with its undo record,
        # and the items around it stand.
        before = snapshot()
        caps = len(standin.calls_of("rs.CapPlanarHoles"))
        standin.on["rs.CapPlanarHoles"] = lambda: standin.fail_on.update(
            {"rs.CapPlanarHoles": 1 if len(standin.calls_of("rs.CapPlanarHoles")) == caps + 2 else 0})
        replies = self.send([self.req("create_wall", {"start": {"x": 0, "y": 5000}, "end": {"x": 5000, "y": 5000},
                                                      "height": 3000, "thickness": 200}),
                             self.req("create_column", corpus("40_create_column")),
                             self.req("create_footing", dict(corpus("42_create_footing"), levelId="level-gone")),
                             self.req("create_beam", corpus("41_create_beam"))])
        standin.on.clear()
        standin.fail_on.clear()
        self.assertEqual([r["ok"] for r in replies], [True, False, False, True], replies)
        self.assertEqual([r["error"]["code"] for r in replies[1:3]], ["internal", "not_found"])
        made = [i for i in standin.doc.order if i not in before[1]]
        self.assertEqual([json.loads(standin.doc.objects[i]["text"]["ombix.record"])["kind"] for i in made],
                         ["wall", "beam"], "nothing of the column is left")
        for i in made:
            standin.doc.objects.pop(i)
            standin.doc.order.remove(i)
        self.assertEqual(snapshot()[:2], before[:2])


class PureLayerTest(unittest.TestCase):
    """The shapes, changes and quantities in millimetres, without Rhino."""

    def test_roofs_stairs_and_arcs(self):
        rect = [(0, 0), (6000, 0), (6000, 4000), (0, 4000)]
        h = 2000 * math.tan(math.radians(30))
        cases = [("gable", None, 6000 * 4000 * h / 2, 3000 + h), ("gable", "y", 4000 * 6000 * 3000 *
                                                                   math.tan(math.radians(30)) / 2,
                                                                   3000 + 3000 * math.tan(math.radians(30))),
                 ("hip", "x", 4000 * h * (3 * 6000 - 4000) / 6, 3000 + h),
                 ("shed", "x", 6000 * 4000 * 6000 * math.tan(math.radians(30)) / 2,
                  3000 + 6000 * math.tan(math.radians(30)))]
        for kind, ridge, vol, top in cases:
            r = measure.roof(kind, rect, 3000, 30, ridge, 200)
            self.assertAlmostEqual(r["top"], top, 6, kind)
            self.assertAlmostEqual(r["volume"], vol, 0, kind)
            self.assertAlmostEqual(r["area"], 24e6 / math.cos(math.radians(30)), 3, kind)
            if kind != "hip":
                self.assertAlmostEqual(measure.solid_volume(r["pieces"]), vol, 0, kind)
        with self.assertRaises(ValueError):
            measure.roof("hip", rect, 0, 30, "y", 200)

        for kind in ("straight", "l_shaped", "u_shaped"):
            s = measure.stair(kind, (0, 0), 0, 0, "right", 1000, 2800, 16, 280)
            self.assertEqual((s["riser"], s["bounds"]["max"]["z"]), (175, 2800), kind)
            self.assertAlmostEqual(measure.solid_volume(s["pieces"]),
                                   {"straight": 1000 * 280 * 175 * sum(range(1, 17)),
                                    "l_shaped": 1000 * 280 * 175 * (sum(range(1, 8)) + sum(range(1, 9))) +
                                    1000 * 1000 * 1400,
                                    "u_shaped": 1000 * 280 * 175 * (sum(range(1, 8)) + sum(range(1, 9))) +
                                    2000 * 1000 * 1400}[kind], 0, kind)
        right = measure.stair("l_shaped", (0, 0), 0, 0, "right", 1000, 2800, 16, 280)
        self.assertLess(right["bounds"]["min"]["y"], -1000, "a right turn goes to -y when walking along +x")

        self.assertAlmostEqual(measure.arc_length((0, 0), (1000, 0), 1), 500 * math.pi, 9)
        self.assertEqual(measure.arc_middle((0, 0), (1000, 0), 1), (500, -500), "counter-clockwise from +x")
        self.assertEqual(measure.arc_middle((0, 0), (1000, 0), -1), (500, 500))

    def test_a_record_follows_its_change(self):
        wall = {"id": "w", "kind": "wall", "start": [0, 0], "end": [5000, 0], "height": 3000, "thickness": 200,
                "base": 0, "bounds": measure.box([(0, -100), (5000, 100)], 0, 3000)}
        cases = [
            ("move", {"vector": {"x": 100, "y": 200, "z": 300}}, [100, 200], [5100, 200], 3000, (300, 3300)),
            ("rotate", {"base": {"x": 0, "y": 0}, "angle": 90}, [0, 0], [0, 5000], 3000, (0, 3000)),
            ("scale", {"base": {"x": 1000, "y": 0}, "factor": 2}, [-1000, 0], [9000, 0], 6000, (0, 6000)),
            ("mirror", {"axis": {"start": {"x": 0, "y": 0}, "end": {"x": 0, "y": 10}}}, [0, 0], [-5000, 0], 3000,
             (0, 3000)),
        ]
        for action, args, start, end, height, z in cases:
            m = measure.moved(wall, action, args)
            self.assertEqual([[round(c, 9) for c in m["start"]], [round(c, 9) for c in m["end"]], m["height"],
                              (m["bounds"]["min"]["z"], m["bounds"]["max"]["z"])], [start, end, height, z], action)
        self.assertEqual(measure.moved(wall, "scale", cases[2][1])["thickness"], 400)

    def test_quantities_of_records(self):
        wall = {"id": "w", "kind": "wall", "start": [0, 0], "end": [5000, 0], "height": 3000, "thickness": 200}
        door = {"id": "d", "kind": "opening", "wallId": "w", "width": 900, "height": 2100}
        other = {"id": "o", "kind": "opening", "wallId": "x", "width": 900, "height": 2100}
        q = quantities.item(wall, {"volume": 2.5e9, "length": 1.0}, [wall, door, other])["quantities"]
        self.assertEqual(q, {"count": 1, "length": 5000, "area": 15e6 - 900 * 2100, "openings": 1, "height": 3000,
                             "thickness": 200, "volume": 2.5e9})
        self.assertEqual(quantities.item(door, {}, [])["quantities"]["area"], 900 * 2100)
        named = quantities.item({"id": "t", "kind": "text", "name": "n" * 300}, {}, [])
        self.assertEqual((named["quantities"], len(named["name"])), ({"count": 1}, 255))
        self.assertEqual([quantities.drawing_kind(k) for k in ("wall", "component", "polyline", "room")],
                         ["solid", "block", "polyline", "surface"])


if __name__ == "__main__":
    unittest.main()
