// The Revit add-in's rules that need no Revit, run from the shipped
// assembly: the quantities page's origin, the bridge file, a batch that
// Revit is too busy to start, the numbers of its JSON and of its breach
// messages, Revit's feet and the building tools' shapes.
using System;
using System.Collections.Generic;
using System.IO;
using OmbixArvel.Revit.Core;

static class CoreTest {
  static int faults;

  static void Expect(string what, object got, object want) {
    if (!Equals(got, want)) {
      faults++;
      Console.Error.WriteLine(what + ": got " + got + ", want " + want);
    }
  }

  // bridge.json as the add-in takes it: loopback only, a port and a token,
  // and the first state folder that holds one.
  static void BridgeFiles() {
    string base_ = Path.Combine(Path.GetTempPath(), "ombix-core-" + Guid.NewGuid().ToString("N"));
    Environment.SetEnvironmentVariable("LOCALAPPDATA", base_);
    try {
      string problem;
      Expect("no file", BridgeFile.Read(out problem) == null && problem == "helper not running", true);
      Expect("looked up first in", BridgeFile.Locate(), Path.Combine(base_, "Ombix App", "bridge.json"));
      Directory.CreateDirectory(Path.Combine(base_, "Ombix CAD"));
      var cases = new Dictionary<string, string> {
        { "{\"host\":\"127.0.0.1\",\"port\":47821,\"token\":\"t\"}", null },
        { "{\"Host\":\"localhost\",\"PORT\":1,\"Token\":\"t\",\"origin\":\"https://o\"}", null },
        { "{\"host\":\"10.0.0.2\",\"port\":47821,\"token\":\"t\"}", "bad bridge file: not for loopback" },
        { "{\"host\":\"127.0.0.1.example.com\",\"port\":47821,\"token\":\"t\"}", "bad bridge file: not for loopback" },
        { "{\"port\":47821,\"token\":\"t\"}", "bad bridge file: not for loopback" },
        { "{\"host\":\"127.0.0.1\",\"port\":47821}", "bad bridge file" },
        { "{\"host\":\"127.0.0.1\",\"port\":0,\"token\":\"t\"}", "bad bridge file" },
        { "{\"host\":\"127.0.0.1\",\"port\":70000,\"token\":\"t\"}", "bad bridge file" },
        { "not json", "bad bridge file" },
      };
      foreach (var c in cases) {
        File.WriteAllText(Path.Combine(base_, "Ombix CAD", "bridge.json"), c.Key);
        var f = BridgeFile.Read(out problem);
        Expect("bridge file " + c.Key, problem, c.Value);
        Expect("bridge file read " + c.Key, f != null, c.Value == null);
      }
      Expect("found in", BridgeFile.Locate(), Path.Combine(base_, "Ombix CAD", "bridge.json"));
    } finally {
      Directory.Delete(base_, true);
    }
  }

  // A batch whose first call Revit does not start in time: that one is
  // answered as not run, and the rest without running.
  static void Batches() {
    var busy = new Dispatcher(TimeSpan.FromMilliseconds(50));  // never raised: Revit stays busy
    int ran = 0;
    var bridge = new Bridge(Validator.Embedded(), busy, "2024", (req, file) => { ran++; return null; });
    Func<int, string> call = n => "{\"v\":1,\"id\":\"c-" + n + "\",\"app\":\"revit\",\"tool\":\"list_entities\",\"args\":{}}";
    var reply = Json.Parse(bridge.Serve("[" + call(1) + "," + call(2) + "," + call(3) + "]")) as List<object>;
    Expect("batch replies", reply == null ? -1 : reply.Count, 3);
    if (reply == null || reply.Count != 3) return;
    Func<int, string> code = i => ((JsonObject)((JsonObject)reply[i])["error"]).Text("code") + ": " + ((JsonObject)((JsonObject)reply[i])["error"]).Text("message");
    Expect("first", code(0), "timeout: Revit was busy and did not run the call");
    Expect("second", code(1), "timeout: the batch stopped before this action ran");
    Expect("third id", ((JsonObject)reply[2]).Text("id"), "c-3");
    Expect("third unknown", Json.Write(((JsonObject)((JsonObject)reply[2])["error"])["details"]), "{\"outcomeUnknown\":false}");
    Expect("ran", ran, 0);
    Expect("empty batch", ((JsonObject)((JsonObject)Json.Parse(bridge.Serve("[]")))["error"]).Text("message"), "batch must contain 1 to 16 requests");
  }

  static string Pt(XY p) { return Math.Round(p.X, 6) + "," + Math.Round(p.Y, 6); }

  // The shapes of the building tools, in millimetres.
  static void Shapes_() {
    // Flights: foot, head and risers of each; the landing is as wide as the stair.
    var cases = new Dictionary<string, string> {
      { "straight 0 left 17", "0,0>4480,0:17" },
      { "straight 90 left 17", "0,0>0,4480:17" },
      { "l_shaped 0 left 18", "0,0>2240,0:9|2740,500>2740,2740:9" },
      { "l_shaped 0 right 18", "0,0>2240,0:9|2740,-500>2740,-2740:9" },
      { "u_shaped 0 left 17", "0,0>2240,0:9|2240,1000>280,1000:8" },
      { "l_shaped 0 left 3", "0,0>560,0:3" },
    };
    foreach (var c in cases) {
      var w = c.Key.Split(' ');
      var flights = Shapes.Flights(w[0], new XY(0, 0), double.Parse(w[1]), w[2], 1000, int.Parse(w[3]), 280);
      Expect("flights " + c.Key, string.Join("|", flights.ConvertAll(f => Pt(f.Start) + ">" + Pt(f.End) + ":" + f.Risers)), c.Value);
    }
    var rect = new List<XY> { new XY(0, 0), new XY(6000, 0), new XY(6000, 4000), new XY(0, 4000) };
    Func<string, string, string> slopes = (type, ridge) =>
        string.Join(",", Shapes.RoofSlopes(rect, type, 45, ridge).ConvertAll(v => Math.Round(v, 9).ToString()));
    Expect("flat", slopes("flat", null), "0,0,0,0");
    Expect("gable along the longer side", slopes("gable", null), "1,0,1,0");
    Expect("gable along y", slopes("gable", "y"), "0,1,0,1");
    Expect("hip", slopes("hip", "x"), "1,1,1,1");
    Expect("shed rising along x", slopes("shed", "x"), "0,0,0,1");
    Expect("shed rising along y", slopes("shed", "y"), "1,0,0,0");
    var mm = Shapes.Millimetres(new Dictionary<string, double> { { "length", 1 }, { "area", 1 }, { "volume", 1 }, { "risers", 17 } });
    Expect("mm", mm["length"], 304.8);
    Expect("mm²", Math.Round(mm["area"], 6), 92903.04);
    Expect("mm³", Math.Round(mm["volume"], 3), 28316846.592);
    Expect("risers", mm["risers"], 17.0);
  }

  static int Main() {
    const string maker = "https://ombix.app/cad/quantities?app=revit";
    var origins = new Dictionary<string, string> {
      { "https://delvoran.ombix.app", "https://delvoran.ombix.app/cad/quantities?app=revit" },
      { "https://studio.example//", "https://studio.example/cad/quantities?app=revit" },
      { "http://localhost:8080/", "http://localhost:8080/cad/quantities?app=revit" },
      { "http://127.0.0.1:5173", "http://127.0.0.1:5173/cad/quantities?app=revit" },
      { "http://localhost", "http://localhost/cad/quantities?app=revit" },
      // Plain HTTP only to these two hosts exactly.
      { "http://localhost.example.com", maker },
      { "http://127.0.0.1.example.com:80", maker },
      { "http://localhost:", maker },
      { "http://localhostx", maker },
      { "http://example.com", maker },
      { "ftp://localhost", maker },
      { "https://a b.example", maker },
      { "https://" + new string('a', 292), maker },
      { "", maker },
    };
    foreach (var c in origins) Expect("origin " + c.Key, Quantities.Url(c.Key), c.Value);
    Expect("no origin", Quantities.Url(null), maker);
    Expect("299 characters", Quantities.Url("https://" + new string('a', 291)).Length, 299 + "/cad/quantities?app=revit".Length);

    var shortForms = new Dictionary<double, string> {
      { 300, "300" }, { 0.5, "0.5" }, { 1e7, "1e+07" }, { -1e7, "-1e+07" }, { 123456, "123456" },
      { 1234567, "1.234567e+06" }, { 0.0001, "0.0001" }, { 0.00001, "1e-05" }, { 0.1 + 0.2, "0.30000000000000004" }, { 0, "0" },
    };
    foreach (var c in shortForms) Expect("short " + c.Key.ToString("R"), Json.Short(c.Key), c.Value);
    Expect("json 1e21", Json.Number(1e21), "1e+21");
    Expect("json 1e20", Json.Number(1e20), "100000000000000000000");
    Expect("json 1e-7", Json.Number(1e-7), "1e-7");
    Expect("json text", Json.Write(new JsonObject { { "b", "<a&b>\u2028" }, { "a", 2.0 }, { "é", true }, { "z", null } }),
           "{\"a\":2,\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"z\":null,\"é\":true}");
    try {
      Json.Write(new JsonObject { { "x", double.NaN } });
      Expect("NaN written", "written", "refused");
    } catch (JsonException) {}
    Expect("read back", Json.Write(Json.Parse(" {\"a\":[1,2.5,-0,\"\\ud83d\\ude00\"],\"a\":{}} ")), "{\"a\":{}}");
    foreach (var bad in new[] { "{\"a\":1} x", "\"\\ud800\"", "[1,]", "01", "{\"a\" 1}", "\"a\tb\"" }) {
      try {
        Json.Parse(bad);
        Expect("read " + bad, "read", "refused");
      } catch (JsonException) {}
    }

    Expect("feet", Units.Feet(3048), 10.0);
    Expect("millimetres", Units.Millimetres(1), 304.8);
    Expect("area", Tools.Area(new List<XY> { new XY(0, 0), new XY(0, 2000), new XY(3000, 2000), new XY(3000, 0) }), 6e6);
    var c2 = Tools.Centroid(new List<XY> { new XY(0, 0), new XY(4000, 0), new XY(4000, 2000), new XY(0, 2000) });
    Expect("centroid", c2.X + "," + c2.Y, "2000,1000");

    Expect("cut", Protocol.Cut(new string('x', 1999) + "\ud83d\ude00\ud83d\ude00", 2000), new string('x', 1999) + "\ud83d\ude00");
    Expect("message cut", Json.Write(Protocol.FailureValue("a", null, "internal", new string('y', 2500))).Length, 2000 + "{\"error\":{\"code\":\"internal\",\"message\":\"\"},\"id\":\"a\",\"ok\":false,\"v\":1}".Length);
    Shapes_();
    BridgeFiles();
    Batches();

    if (faults == 0) Console.WriteLine("the add-in's rules hold");
    return faults == 0 ? 0 : 1;
  }
}
