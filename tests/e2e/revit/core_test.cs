// The Revit add-in's rules that need no Revit, run from the shipped
// assembly: the quantities page's origin, the numbers of its JSON and of
// its breach messages, and Revit's feet.
using System;
using System.Collections.Generic;
using OmbixArvel.Revit.Core;

static class CoreTest {
  static int faults;

  static void Expect(string what, object got, object want) {
    if (!Equals(got, want)) {
      faults++;
      Console.Error.WriteLine(what + ": got " + got + ", want " + want);
    }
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

    if (faults == 0) Console.WriteLine("the add-in's rules hold");
    return faults == 0 ? 0 : 1;
  }
}
