// Finishing the model in one call: what Revit has a place for (project
// information, site location and true north, levels, rooms, length units,
// plan and 3D views) is done; the rest is skipped with the reason.
using System;
using System.Collections.Generic;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  public sealed partial class Tools {
    // Finishing steps Revit has no counterpart for, with the reason.
    public static readonly Dictionary<string, string> NotFinished = new Dictionary<string, string> {
      { "layers", "Revit has no layers: its categories and line styles already sort every element" },
      { "titleBlock", "a title block goes on a sheet from a title block family; none is placed" },
      { "lights", "lights are lighting fixture families in Revit; none are placed" },
      { "site", "the site plot is not drawn: Revit keeps property lines from survey data" },
      { "northArrow", "a north arrow is an annotation family on a sheet; none is placed" },
      { "purge", "Revit's API has no purge of unused elements" },
      { "sun", "Revit sets the sun per view; it is left as it is" },
    };

    JsonObject Finish(Request req) {
      var a = req.Args;
      var switches = a.Get("switches") as JsonObject ?? new JsonObject();
      Func<string, bool> on = name => !(switches.Get(name) is bool) || (bool)switches[name];
      var done = new List<object>();
      var skipped = new List<object>();
      return Change(req, (Step step) => {
        string title = a.Text("title");
        var location = a.Get("location") as JsonObject;
        if (on("properties") && (title != null || location != null)) {
          string address = location == null ? null : location.Text("address");
          var before = model.ProjectInfo();
          model.SetProjectInfo(title, address);
          step.Reverse.Add(() => model.SetProjectInfo(before[0], before[1]));
          done.Add("properties: " + (title != null ? "project name " + title : "") + (title != null && address != null ? ", " : "") +
                   (address != null ? "address " + address : ""));
        }
        if (a.Text("description") != null) skipped.Add("description: Revit's project information has no description");
        if (a.Text("style") != null) skipped.Add("style: Revit has no palette of surfaces by style");
        if (on("geolocation") && (location != null || a.Get("northAngle") is double)) {
          var before = model.Location();
          if (location != null) model.SetLocation((double)location["latitude"] * Math.PI / 180, (double)location["longitude"] * Math.PI / 180, location.Text("address"));
          // The protocol turns north clockwise from +Y; Revit's true north angle turns counter-clockwise.
          if (a.Get("northAngle") is double) model.SetNorth(-(double)a["northAngle"] * Math.PI / 180);
          step.Reverse.Add(() => model.PutLocation(before));
          done.Add("geolocation: " + (location != null ? "latitude " + Json.Short((double)location["latitude"]) + ", longitude " +
                                                         Json.Short((double)location["longitude"]) : "") +
                   (a.Get("northAngle") is double ? (location != null ? ", " : "") + "true north " + Json.Short((double)a["northAngle"]) + "°" : ""));
        }
        // Levels by name: moved to their elevation, or made.
        var levels = new Dictionary<string, string>();
        int made = 0, moved = 0;
        foreach (JsonObject l in (List<object>)a["levels"]) {
          string name = l.Text("name");
          double z = Units.Feet((double)l["elevation"]);
          var found = model.Entities().FirstOrDefault(x => x.Kind == "level" && x.Name == name);
          if (found == null) {
            string id = model.CreateLevel(name, z);
            step.Made.Add(id);
            levels[l.Text("id")] = id;
            made++;
          } else {
            double was = model.LevelElevation(found.Id);
            if (Math.Abs(was - z) > 1e-9) {
              model.SetLevelElevation(found.Id, z);
              step.Reverse.Add(() => model.SetLevelElevation(Now(found.Id), was));
              moved++;
            }
            levels[l.Text("id")] = found.Id;
          }
        }
        done.Add("levels: " + levels.Count + " (" + made + " made, " + moved + " moved)");
        int rooms = 0;
        foreach (JsonObject r in (List<object>)a["rooms"]) {
          var box = r.Get("bbox") as JsonObject;
          if (box == null) {
            skipped.Add(Cut("room " + r.Text("name") + ": no plan box, and Revit places a room at a point inside its walls"));
            continue;
          }
          XY lo = Point(box, "min"), hi = Point(box, "max");
          step.Made.Add(model.CreateRoom(levels[r.Text("level")], r.Text("name"), Units.Feet(new XY((lo.X + hi.X) / 2, (lo.Y + hi.Y) / 2))));
          rooms++;
        }
        if (rooms > 0) done.Add("rooms: " + rooms);
        if (on("units")) {
          bool was = model.Millimetres(true);
          step.Reverse.Add(() => model.Millimetres(was));
          done.Add("units: lengths in millimetres");
        }
        if (on("views")) {
          var views = model.Views(levels.Values.Distinct().ToList());
          step.Made.AddRange(views);
          done.Add("views: " + views.Count + " made (a plan of each level without one, and a 3D view)");
        }
        foreach (var kv in NotFinished) skipped.Add(kv.Key + ": " + (on(kv.Key) ? kv.Value : "switched off"));
        if (!on("properties")) skipped.Add("properties: switched off");
        if (!on("geolocation")) skipped.Add("geolocation: switched off");
        if (!on("units")) skipped.Add("units: switched off");
        if (!on("views")) skipped.Add("views: switched off");
        return new JsonObject { { "done", done.Take(100).Select(d => (object)Cut((string)d)).ToList() },
                                { "skipped", skipped.Take(100).Select(d => (object)Cut((string)d)).ToList() } };
      });
    }

    static string Cut(string s) { return s.Length > 300 ? s.Substring(0, 300) : s; }
  }
}
