"""The Rhino add-in under Debian's Python with the stand-in Rhino modules:
against the running helper and the test relay, against a scripted hub that
plays an older or misbehaving helper, and its tools on the stand-in
document."""
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from support import SCHEMA, SOURCE, FakeClock, Home, ScriptedHub
import standin

from ombix_arvel_rhino import VERSION, client, engine, ops, protocol, quantities_page, startup
from ombix_arvel_rhino.adapter import Adapter

WALL = {"start": {"x": 0, "y": 0}, "end": {"x": 5000, "y": 0}, "height": 2500, "thickness": 200}


def request(req_id, tool, args, app="rhino"):
    return {"v": 1, "id": req_id, "app": app, "tool": tool, "args": args}


def corpus(name, app="rhino"):
    with open(os.path.join(SOURCE, "src/protocol/testdata/requests", name + ".json"), encoding="utf-8") as f:
        r = json.load(f)
    r["app"] = app
    return r


def wait_for(fn, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.01)
    return fn()


class HelperTest(unittest.TestCase):
    def setUp(self):
        standin.reset()
        self.home = Home()
        self.addins = []

    def tearDown(self):
        for a in self.addins:
            a.client.disconnect()
        self.home.close()

    def addin(self, clock=None):
        a = startup.AddIn(Adapter(), env=self.home.env(), clock=clock)
        a.start()
        self.addins.append(a)
        return a

    def relay_call(self, req):
        return self.home.send(req)

    def test_joins_the_running_helper_serves_the_relay_and_stops_batches(self):
        helper = self.home.start_helper(self.home.relay())
        self.assertTrue(wait_for(lambda: self.home.relay_get("/state")["online"], 15))
        clock = FakeClock()
        a = self.addin(clock)
        self.assertTrue(standin.run_until(lambda: a.client.status == "connected", 15), a.client.status)
        self.assertTrue(wait_for(lambda: self.home.status().endswith("connected apps: rhino\n"), 15))

        res = self.relay_call(request("w-1", "create_wall", WALL))
        self.assertTrue(res["ok"], res)
        self.assertEqual(res["summary"]["entityCount"], 1)
        self.assertEqual(res["summary"]["bounds"]["max"], {"x": 5000.0, "y": 100.0, "z": 2500.0})
        made = standin.calls_of("rs.AddPolyline") + standin.calls_of("RhinoDoc.BeginUndoRecord")
        self.assertEqual(len(made), 2)
        for what, _args, thread in made:
            self.assertIs(thread, standin.main_thread, what + " ran off the main thread")

        # Through the helper: a batch whose first item takes the 60 s.
        standin.on.clear()
        standin.on["rs.ExtrudeCurveStraight"] = lambda: setattr(clock, "t", clock.t + 61)
        batch = [request("c-%d" % i, "create_wall", WALL) for i in range(1, 4)]
        replies = self.relay_call(batch)
        self.assertEqual([r["ok"] for r in replies], [True, False, False], replies)
        self.assertEqual(replies[2]["error"]["message"], "the batch stopped before this action ran")
        self.assertEqual(len(standin.calls_of("rs.ExtrudeCurveStraight")), 2, "the stopped items never reached Rhino")
        standin.on.clear()

        # A restarted helper has a new port and token; the add-in finds it.
        with open(self.home.bridge_file) as f:
            was = f.read()
        self.home.stop(helper)
        self.home.start_helper(was=was)
        self.assertTrue(standin.run_until(
            lambda: a.client.status == "connected" and self.home.status().endswith("connected apps: rhino\n"), 20))

    def test_a_second_rhino_takes_over_and_the_first_stays_stopped_until_its_loader_runs(self):
        self.home.start_helper()
        first = self.addin()
        self.assertTrue(wait_for(lambda: first.client.status == "connected", 15))
        second = self.addin()
        self.assertTrue(wait_for(lambda: first.client.status == "replaced", 15), first.client.status)
        time.sleep(3.5)  # past the 3 s after which it would try again
        self.assertEqual(first.client.status, "replaced")
        self.assertFalse(first.client.running())
        self.assertEqual(second.client.status, "connected")
        self.assertTrue(wait_for(lambda: self.home.status().endswith("connected apps: rhino\n"), 15))


class ConnectionTest(unittest.TestCase):
    def setUp(self):
        standin.reset()
        self.base = tempfile.mkdtemp(prefix="ombix-base-")
        self.hubs = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.disconnect()
        for h in self.hubs:
            h.close()
        shutil.rmtree(self.base, True)

    def client(self, clock, on_request=None, on_status=None):
        c = client.Client("8.9.24194.18121", self.base, on_request or (lambda line, conn: None),
                          on_status=on_status, clock=clock)
        self.clients.append(c)
        c.connect()
        return c

    def hub(self, on_hello=None):
        h = ScriptedHub(on_hello)
        self.hubs.append(h)
        return h

    def test_an_older_hub_makes_each_hello_lose_the_tool_it_names(self):
        refusals = {1: "malformed hello: capabilities.add_hatch: is not allowed",
                    2: "malformed hello: capabilities.draw_circle: is not allowed"}

        def on_hello(hello, n):
            if n in refusals:
                return json.dumps({"type": "error", "code": "invalid_request", "message": refusals[n]})
            return None
        h = self.hub(on_hello)
        h.bridge(os.path.join(self.base, "Ombix App"))
        holder = {}
        c = self.client(FakeClock(), lambda line, conn: conn.send_line(holder["e"].handle(line)))
        holder["e"] = engine.Engine(ops.Ops(Adapter()), SCHEMA, withheld=lambda: c.withheld, clock=FakeClock())
        hellos = [h.next_session() for _ in range(3)]
        self.assertEqual(hellos[0]["auth"], {"type": "auth", "token": "hub-token"})
        self.assertEqual([len(s["hello"]["capabilities"]) for s in hellos], [29, 28, 27])
        self.assertEqual(set(map(json.dumps, hellos[0]["hello"]["capabilities"].values())), {'{"supported": true}'},
                         "every tool runs")
        self.assertNotIn("add_hatch", hellos[1]["hello"]["capabilities"])
        self.assertEqual(set(protocol.TOOLS) - set(hellos[2]["hello"]["capabilities"]), {"add_hatch", "draw_circle"})
        self.assertEqual([hellos[0]["hello"][k] for k in ("platform", "appVersion", "bridgeVersion")],
                         ["windows", "8.9.24194.18121", "0.9.0"])
        # A withheld tool is answered by the add-in itself, asking for an update.
        s = hellos[2]
        circle = corpus("29_draw_circle")
        s["sock"].sendall(json.dumps(circle).encode() + b"\n")
        answer = json.loads(s["reader"].readline())
        self.assertEqual((answer["id"], answer["error"]["code"]), (circle["id"], "unsupported_tool"))
        self.assertIn("update the helper", answer["error"]["message"])
        s["sock"].shutdown(socket.SHUT_RDWR)
        again = h.next_session()
        self.assertEqual(len(again["hello"]["capabilities"]), 29, "each new round starts in full")

    def test_a_refusal_naming_no_tool_leaves_out_all_the_newer_ones(self):
        h = self.hub(lambda hello, n: '{"type":"error","code":"invalid_request","message":"capabilities: is not allowed"}'
                     if n == 1 else None)
        h.bridge(os.path.join(self.base, "Ombix App"))
        self.client(FakeClock())
        h.next_session()
        self.assertEqual(list(h.next_session()["hello"]["capabilities"]),
                         [t for t in protocol.TOOLS if t not in protocol.NEWER])

    def test_without_a_helper_it_says_so_and_tries_every_three_seconds(self):
        h = self.hub()
        statuses = []

        def on_step(clock):
            if len(clock.waits) == 4 and not os.path.exists(os.path.join(self.base, "Ombix CAD")):
                h.bridge(os.path.join(self.base, "Ombix CAD"))
        clock = FakeClock(on_step)
        c = self.client(clock, on_status=statuses.append)
        self.assertIsNotNone(h.next_session())
        self.assertTrue(wait_for(lambda: c.status == "connected"))
        self.assertEqual(clock.waits, [3, 3, 3, 3])
        self.assertEqual(list(dict.fromkeys(statuses)), ["helper not running", "connecting", "connected"])

    def test_a_bridge_file_for_another_host_is_refused(self):
        h = self.hub()
        os.makedirs(os.path.join(self.base, "Ombix App"))
        with open(os.path.join(self.base, "Ombix App/bridge.json"), "w") as f:
            json.dump({"host": "10.0.0.7", "port": h.port, "token": "t"}, f)
        clock = FakeClock()
        c = self.client(clock)
        self.assertTrue(wait_for(lambda: len(clock.waits) >= 2))
        self.assertEqual(c.status, "refused")
        self.assertIsNone(h.next_session(0.2))

    def test_a_line_over_two_mebibytes_ends_the_connection(self):
        h = self.hub()
        h.bridge(os.path.join(self.base, "Ombix App"))
        self.client(FakeClock())
        s = h.next_session()
        s["sock"].sendall(b"x" * (2 * 1024 * 1024 + 1))
        self.assertEqual(s["reader"].readline(), b"", "the add-in closed the connection")
        self.assertIsNotNone(h.next_session(), "and tried again")


class EngineTest(unittest.TestCase):
    def setUp(self):
        standin.reset()
        self.home = tempfile.mkdtemp(prefix="ombix-home-")
        self.bridge = {}
        self.clock = FakeClock()
        self.ops = ops.Ops(Adapter(), bridge=lambda: self.bridge, home=self.home)
        self.engine = engine.Engine(self.ops, SCHEMA, clock=self.clock)

    def tearDown(self):
        shutil.rmtree(self.home, True)

    def call(self, req):
        return json.loads(self.engine.handle(req if isinstance(req, str) else json.dumps(req)))

    def test_every_line_gets_one_reply_with_the_id_or_unknown(self):
        no_end = dict(WALL)
        del no_end["end"]
        cases = [
            ("not json", "unknown", "invalid_request", "message is not valid JSON"),
            ("NaN", "unknown", "invalid_request", "message is not valid JSON"),
            ("[]", "unknown", "invalid_request", "batch must contain 1 to 16 requests"),
            (request("bad id!", "create_level", {"name": "L", "elevation": 0}), "unknown", "invalid_request",
             "id: has the wrong format"),
            (request("w-0", "create_wall", dict(WALL, height=0)), "w-0", "invalid_args", "args.height: must be greater than 0"),
            (request("w-9", "create_wall", no_end), "w-9", "invalid_args", "args.end: is required"),
            (request("t-1", "frobnicate", {}), "t-1", "unsupported_tool", "unknown tool"),
            (dict(request("v-2", "undo", {}), v=2), "v-2", "unsupported_version", "protocol version is not supported"),
            (request("l-1", "create_wall", dict(WALL, levelId="level-x")), "l-1", "not_found", "no level level-x in this model"),
        ]
        for line, req_id, code, message in cases:
            r = self.call(line)
            self.assertEqual([r["v"], r["id"], r["ok"], r["error"]["code"], r["error"]["message"]],
                             [1, req_id, False, code, message], line)

    def test_a_failing_rhino_call_answers_internal_and_takes_its_undo_record_back(self):
        standin.fail_on["rs.CapPlanarHoles"] = 1
        r = self.call(request("w-1", "create_wall", WALL))
        self.assertEqual(r["error"]["code"], "internal")
        self.assertEqual(standin.doc.aborted, ["Ombix: create wall"])
        self.assertEqual(standin.doc.objects, {}, "the half-made wall went with its undo record")
        self.assertTrue(self.call(request("w-2", "create_wall", WALL))["ok"])

    def test_while_rhino_records_a_command_nothing_runs(self):
        standin.doc.record = {"name": "a command of the user", "serial": 99, "undo": []}
        r = self.call(request("w-1", "create_wall", WALL))
        self.assertEqual((r["error"]["code"], r["error"]["details"]), ("app_unavailable", {"outcomeUnknown": False}))
        self.assertEqual(standin.calls_of("rs.AddPolyline"), [])
        self.assertEqual(standin.calls_of("RhinoDoc.Undo"), [], "the user's own work is not undone")

    def test_an_answer_that_cannot_be_written_becomes_internal(self):
        nan = protocol.success("x-1", "get_geometry_summary", {"entityCount": float("nan")})
        r = json.loads(protocol.reply_line(nan, [{"id": "x-1", "tool": "get_geometry_summary"}]))
        self.assertEqual((r["id"], r["error"]["code"]), ("x-1", "internal"))
        both = protocol.reply_line([nan, protocol.success("x-2", "undo", {"undone": 0})],
                                   [{"id": "x-1", "tool": "get_geometry_summary"}, {"id": "x-2", "tool": "undo"}])
        self.assertEqual([a["ok"] for a in json.loads(both)], [False, True])

    def test_a_batch_stops_after_an_item_rhino_timed_out_or_once_its_sixty_seconds_passed(self):
        walls = [request("w-%d" % i, "create_wall", WALL) for i in range(4)]
        stopped = {"code": "timeout", "message": "the batch stopped before this action ran",
                   "details": {"outcomeUnknown": False}}

        def busy():
            raise protocol.Failure("timeout", "Rhino was busy")
        standin.fail_on["rs.AddPolyline"] = 0
        standin.on["rs.AddPolyline"] = lambda: len(standin.calls_of("rs.AddPolyline")) == 2 and busy()
        replies = json.loads(self.engine.handle(json.dumps(walls)))
        self.assertEqual([r["ok"] for r in replies], [True, False, False, False])
        self.assertEqual((replies[1]["error"]["code"], replies[2]["error"], replies[3]["error"]),
                         ("timeout", stopped, stopped))
        # Other failures do not stop it.
        standin.on.clear()
        replies = json.loads(self.engine.handle(json.dumps([dict(walls[0], args=dict(WALL, levelId="level-x"))] + walls[1:])))
        self.assertEqual([r["ok"] for r in replies], [False, True, True, True])
        # 0 s and 30 s run; at 60 s the rest stop.
        standin.on["rs.ExtrudeCurveStraight"] = lambda: setattr(self.clock, "t", self.clock.t + 30)
        replies = json.loads(self.engine.handle(json.dumps(walls)))
        self.assertEqual([r["ok"] for r in replies], [True, True, False, False])
        self.assertEqual(replies[3]["error"], stopped)

    def test_the_tools_work_in_the_documents_units_and_undo_what_the_addin_made(self):
        standin.doc.unit_scale = 0.001  # a document in metres
        level = self.call(request("l-1", "create_level", {"name": "First floor", "elevation": 3000}))["result"]
        wall = self.call(request("w-1", "create_wall", dict(WALL, levelId=level["id"])))
        self.assertEqual(wall["result"]["length"], 5000.0)
        self.assertEqual(standin.calls_of("rs.AddPolyline")[-1][1][0][1], (5.0, 0.1, 3.0))
        self.assertEqual(standin.calls_of("rs.ExtrudeCurveStraight")[-1][1][2], (0, 0, 2.5))
        self.assertEqual([o["layer"] for o in standin.doc.objects.values()], ["First floor"])
        door = self.call(request("o-1", "add_opening", {"wallId": wall["result"]["id"], "type": "door", "width": 900,
                                                         "height": 2100, "offset": 1000}))
        self.assertTrue(door["ok"], door)
        box = standin.calls_of("rs.AddBox")[-1][1][0]
        self.assertEqual((round(box[0][0], 9), round(box[1][0], 9), box[0][2], round(box[4][2], 9)), (1.0, 1.9, 3.0, 5.1))
        self.assertEqual(len(standin.calls_of("rs.BooleanDifference")), 1)
        past = self.call(request("o-2", "add_opening", {"wallId": wall["result"]["id"], "type": "window", "width": 900,
                                                         "height": 1200, "offset": 4500}))
        self.assertEqual(past["error"]["code"], "geometry_failed")
        dim = self.call(request("d-1", "add_dimension", {"start": {"x": 0, "y": 0}, "end": {"x": 3000, "y": 4000},
                                                          "text": "five"}))
        self.assertEqual(dim["result"]["value"], 5000.0)
        room = self.call(request("r-1", "create_room", {"name": "Hall", "boundary": [
            {"x": 0, "y": 0}, {"x": 4000, "y": 0}, {"x": 4000, "y": 3000}, {"x": 0, "y": 3000}]}))
        self.assertEqual(room["result"]["area"], 12000000.0)

        kinds = [e["kind"] for e in self.call(request("q-1", "list_entities", {}))["result"]["entities"]]
        self.assertEqual(sorted(kinds), ["dimension", "level", "opening", "room", "wall"])
        walls = self.call(request("q-2", "list_entities", {"kind": "wall", "levelId": level["id"]}))["result"]
        self.assertEqual([e["id"] for e in walls["entities"]], [wall["result"]["id"]])
        summary = self.call(request("s-1", "get_geometry_summary", {}))["result"]
        self.assertEqual(summary["counts"], {"level": 1, "wall": 1, "opening": 1, "dimension": 1, "room": 1})

        self.assertEqual(self.call(dict(request("u-1", "undo", {"steps": 3}), confirmed=True))["result"]["undone"], 3)
        kinds = sorted(e["kind"] for e in self.call(request("q-3", "list_entities", {}))["result"]["entities"])
        self.assertEqual(kinds, ["level", "wall"])
        last = self.call(request("u-2", "undo", {"steps": 9}))
        self.assertEqual((last["result"]["undone"], last["summary"]["entityCount"]), (2, 0), "the summary after it")
        self.assertEqual(self.call(request("s-2", "get_geometry_summary", {}))["result"]["entityCount"], 0)

    def test_exports_go_to_the_bridge_files_folder_or_documents(self):
        docs = os.path.join(self.home, "Documents", "Ombix App", "exports")
        out = os.path.join(self.home, "out")
        for bridge, folder in (({}, docs), ({"exportDir": ""}, docs), ({"exportDir": out}, out)):
            self.bridge = bridge
            r = self.call(request("e-1", "export", {"format": "dwg"}))["result"]
            self.assertEqual((r["path"], r["format"], r["bytes"]), (os.path.join(folder, "model.dwg"), "dwg", 6))
        self.bridge = {}
        r = self.call(request("e-2", "export", {"format": "3dm", "filename": "plan 2"}))["result"]
        self.assertEqual(r["path"], os.path.join(docs, "plan 2.3dm"))
        self.assertEqual(len(standin.calls_of("RhinoDoc.Write3dmFile")), 1)
        self.assertEqual(self.call(request("e-3", "export", {"format": "ifc"}))["error"]["code"], "invalid_args")

    def test_library_models_and_materials_with_the_calls_own_as_fallback(self):
        obj = os.path.join(self.home, "table.obj")
        with open(obj, "w") as f:
            f.write("o table\n")
        with open(os.path.join(self.home, "models.json"), "w") as f:
            json.dump({"format": 1, "version": "1.0.0", "models": {"table_oak-01": {
                "piece": "table", "size_m": [0.9, 0.45, 0.75], "sha256": "a" * 64,
                "files": {"rhino": obj, "sketchup": "/nowhere.dae"}}}}, f)
        with open(os.path.join(self.home, "materials.json"), "w") as f:
            json.dump({"format": 1, "version": "1.0.0", "materials": {
                "oak_natural": {"name": "Oak", "color": "#a0522d", "opacity": 1},
                "plaster": {"name": "Plaster", "color": "#f4f1ea", "opacity": 0.5}},
                "protocol_aliases": {"white_plaster": "plaster"}}, f)
        self.bridge = {"models": os.path.join(self.home, "models.json"),
                       "materials": os.path.join(self.home, "materials.json")}
        table = corpus("21_place_component")
        del table["args"]["levelId"]
        table["args"]["model"] = {"id": "table_oak-01", "sha256": "a" * 64}
        placed = self.call(table)
        self.assertTrue(placed["ok"], placed)
        self.assertEqual([c[1][0] for c in standin.calls_of("rs.Command")], ['_-Import "%s" _Enter' % obj])
        self.assertEqual(standin.calls_of("rs.AddBox"), [], "the library model stands in for the parts")
        self.assertEqual(standin.calls_of("rs.InsertBlock")[-1][1][2], (2.0, 2.0, 1.0), "scaled to the call's size")

        for i, model in enumerate(({"id": "chair-09"}, {"id": "table_oak-01", "sha256": "b" * 64})):
            other = json.loads(json.dumps(table))
            other["args"]["model"] = model
            other["args"]["definition"] = "parts %d" % i
            self.assertTrue(self.call(other)["ok"])
        self.assertEqual(len(standin.calls_of("rs.Command")), 1)
        self.assertEqual(len(standin.calls_of("rs.AddBox")), 2)
        colors = [c[1][1] for c in standin.calls_of("rs.MaterialColor")]
        self.assertIn((160, 82, 45), colors)
        self.assertIn((138, 138, 138), colors)

        wall = self.call(request("w-1", "create_wall", WALL))["result"]["id"]
        painted = self.call(request("m-1", "apply_material", {"ids": [wall], "material": {"id": "white_plaster",
                                                                                         "color": "#000000"}}))
        self.assertEqual(painted["result"]["applied"], 1)
        self.assertEqual(standin.calls_of("rs.MaterialColor")[-1][1][1], (244, 241, 234))
        self.assertEqual(standin.calls_of("rs.MaterialTransparency")[-1][1][1], 0.5)
        self.call(request("m-2", "apply_material", {"ids": [wall], "material": {"id": "brick_red", "color": "#aa2200"}}))
        self.assertEqual(standin.calls_of("rs.MaterialColor")[-1][1][1], (170, 34, 0))
        missing = self.call(request("m-3", "apply_material", {"ids": [wall, "wall-gone"], "material": {"id": "oak"}}))
        self.assertEqual(missing["error"]["code"], "not_found")


class StartupTest(unittest.TestCase):
    def test_connect_starts_once_and_the_alias_opens_the_quantities_page(self):
        standin.reset()
        base = tempfile.mkdtemp(prefix="ombix-start-")
        self.addCleanup(shutil.rmtree, base, True)
        os.makedirs(os.path.join(base, "Ombix App"))
        with open(os.path.join(base, "Ombix App/bridge.json"), "w") as f:
            json.dump({"host": "127.0.0.1", "port": 9, "token": "t", "origin": "http://localhost:8080/"}, f)
        opened = []

        class Cad(Adapter):
            def open_url(self, url):
                opened.append(url)
        env = {"LOCALAPPDATA": base, "USERPROFILE": base}
        first = startup.connect(Cad(), env, FakeClock())
        self.addCleanup(first.client.disconnect)
        self.assertIs(startup.connect(), first, "running the loader again does nothing new")
        self.assertEqual(len(standin.idle.handlers), 1)
        self.assertEqual(VERSION, "0.9.0")
        macro = standin.calls_of("CommandAliasList.Add")[0][1]
        self.assertEqual(macro[0], "ArvelQuantities")
        self.assertTrue(macro[1].endswith('quantities_page.py")'), macro)
        startup.quantities()
        self.assertEqual(opened, ["http://localhost:8080/cad/quantities?app=rhino"])

    def test_the_page_takes_a_safe_origin_only(self):
        site = quantities_page.SITE
        cases = {"https://arvel.example/": "https://arvel.example", "http://localhost:8080": "http://localhost:8080",
                 "http://127.0.0.1": "http://127.0.0.1", "http://localhost.example.com": site,
                 "http://127.0.0.1.example.com:80": site, "http://arvel.example": site, "https://a b.example": site,
                 "https://%s.example" % ("a" * 300): site, None: site}
        for origin, want in cases.items():
            self.assertEqual(quantities_page.url(origin), want + "/cad/quantities?app=rhino", origin)


if __name__ == "__main__":
    unittest.main()
