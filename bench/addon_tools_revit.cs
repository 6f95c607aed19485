// The Revit add-in under Mono: its check of a request (JSON reading,
// version, tool and the protocol schema) over the request corpus for about
// three seconds, and the time each tool it runs takes in the add-in's own
// layer (arguments, shapes, the adapter) on the stand-in Revit model, each
// from the corpus request of that tool with its ids pointed at elements of
// the model. Prints {"rate": requests per second, "tools": {tool: µs a
// call}}. Run by addon_validate_compare.mjs.
//   MONO_PATH=<revit-standin>:<net48> mono addon_tools_revit.exe <source dir>
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using Autodesk.Revit.DB;
using Autodesk.Revit.UI;
using OmbixArvel.Revit;
using OmbixArvel.Revit.Core;

static class Bench {
  static string source;

  static List<string> Corpus() {
    return Directory.GetFiles(Path.Combine(source, "src/protocol/testdata/requests"), "*.json").OrderBy(f => f, StringComparer.Ordinal)
        .Select(File.ReadAllText).ToList();
  }

  static double Rate(Validator v, List<string> texts) {
    Func<int> check = () => texts.Count(t => {
      try {
        v.ParseRequest(Json.Parse(t));
        return true;
      } catch (Refusal) {
        return false;
      }
    });
    if (check() != texts.Count) throw new InvalidOperationException("the add-in refuses part of the corpus");
    for (int i = 0; i < 20; i++) check();
    var clock = Stopwatch.StartNew();
    long count = 0;
    while (clock.Elapsed.TotalSeconds < 3) {
      check();
      count += texts.Count;
    }
    return count / clock.Elapsed.TotalSeconds;
  }

  // A project with what the corpus requests name: a level, walls, a
  // drawn line, and their ids.
  sealed class Project {
    public Tools Tools;
    public string Level, Wall, Other, Line;
    int n;

    public Project() {
      var ui = new UIApplication(new UIDocument(new Document("Bench", "2024")));
      Tools = new Tools(() => RevitModel.Of(ui));
      Level = Run("create_level", "{\"name\":\"L\",\"elevation\":0}")["id"] as string;
      Wall = NewWall();
      Other = NewWall();
      Line = Run("draw_circle", "{\"center\":{\"x\":0,\"y\":0},\"radius\":500}")["id"] as string;
    }

    public string NewWall() {
      return Run("create_wall", "{\"start\":{\"x\":0,\"y\":0},\"end\":{\"x\":5000,\"y\":0},\"height\":3000,\"thickness\":200}")["id"] as string;
    }

    public JsonObject Run(string tool, string args) { return Run(tool, (JsonObject)Json.Parse(args)); }

    public JsonObject Run(string tool, JsonObject args) {
      var answer = Tools.Run(new Request { Id = "b-" + (++n), Tool = tool, Args = args, Confirmed = true }, null);
      return (JsonObject)answer["result"];
    }
  }

  // The corpus arguments with their ids pointed at the project's.
  static JsonObject Pointed(JsonObject args, Project p, string fresh) {
    var a = (JsonObject)Json.Parse(Json.Write(args));
    if (a.ContainsKey("levelId")) a["levelId"] = p.Level;
    if (a.ContainsKey("wallId")) a["wallId"] = p.Wall;
    if (a.ContainsKey("ids")) a["ids"] = new List<object> { fresh ?? p.Wall };
    return a;
  }

  static int Main(string[] argv) {
    source = argv.Length > 0 ? argv[0] : Environment.GetEnvironmentVariable("OMBIX_SOURCE_DIR") ?? ".";
    string home = Path.Combine(Path.GetTempPath(), "ombix-revit-bench-" + Guid.NewGuid().ToString("N"));
    Directory.CreateDirectory(home);
    Environment.SetEnvironmentVariable("HOME", home);
    try {
      var texts = Corpus();
      double rate = Rate(Validator.Embedded(), texts);
      var requests = texts.Select(t => (JsonObject)Json.Parse(t)).GroupBy(r => r.Text("tool")).ToDictionary(g => g.Key, g => g.First());
      var times = new JsonObject();
      foreach (var tool in Protocol.ToolNames) {
        if (!Bridge.Runs(tool) || !requests.ContainsKey(tool)) continue;
        var args = (JsonObject)requests[tool]["args"];
        if (tool == "modify_entities") args = (JsonObject)Json.Parse("{\"ids\":[\"x\"],\"action\":\"move\",\"vector\":{\"x\":10,\"y\":0}}");
        if (tool == "add_opening") args["offset"] = 1000.0;
        if (tool == "undo") args["steps"] = 1.0;  // the wall made just before
        if (tool == "render_scenes") args["scenes"] = new List<object> { "Level 1" };  // the project's plan view
        int named = 0;
        double spent = 0;
        int calls = 0;
        var clock = Stopwatch.StartNew();
        // A fresh project every 50 calls, so that the model stays small.
        while (clock.Elapsed.TotalSeconds < 0.4 && calls < 2000) {
          var p = new Project();
          for (int i = 0; i < 50; i++) {
            // What the call deletes or undoes is made first, untimed.
            string fresh = tool == "delete_entities" ? p.NewWall() : null;
            if (tool == "undo") p.NewWall();
            var a = Pointed(args, p, fresh);
            if (tool == "create_level") a["name"] = "Level " + (++named);  // level names are unique
            var one = Stopwatch.StartNew();
            p.Run(tool, a);
            spent += one.Elapsed.TotalMilliseconds * 1000;
            calls++;
          }
        }
        times[tool] = Math.Round(spent / calls, 1);
      }
      Console.WriteLine(Json.Write(new JsonObject { { "rate", rate }, { "tools", times } }));
      return 0;
    } finally {
      Directory.Delete(home, true);
    }
  }
}
