// The building tools beyond the first nine: slabs, roofs, stairs, the
// structure (columns, beams, footings), the take-off, and the changes and
// deletes of entities. Millimetres in, Revit's feet to the model, and
// every change undoable through this connection.
using System;
using System.Collections.Generic;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  public sealed partial class Tools {
    static List<XY> Points(JsonObject args, string name) {
      return ((List<object>)args[name]).Select(p => new XY((double)((JsonObject)p)["x"], (double)((JsonObject)p)["y"])).ToList();
    }

    static List<XY> Feet(IEnumerable<XY> mm) { return mm.Select(Units.Feet).ToList(); }

    static List<string> Ids(JsonObject args) { return ((List<object>)args["ids"]).Cast<string>().ToList(); }

    static Refusal NotFound(string id) { return new Refusal("not_found", "no entity with id " + id, Protocol.Details("outcomeUnknown", false)); }

    // The elevation (feet) that a call gives in mm, else the level's.
    double Elevation(JsonObject args, string name, string level, double aboveLevelMm = 0) {
      object v = args.Get(name);
      return v is double ? Units.Feet((double)v) : model.LevelElevation(level) + Units.Feet(aboveLevelMm);
    }

    static JsonObject Made(string id) { return new JsonObject { { "id", id } }; }

    // The tools after the first nine; null for a tool this add-in does not run.
    JsonObject RunMore(Request req) {
      var a = req.Args;
      switch (req.Tool) {
        case "create_slab": {
          var boundary = Points(a, "boundary");
          double area = Area(boundary);
          return Change(req, made => {
            string level = Level(a);
            double top = Units.Feet((double)a["top"]);
            string id = model.CreateSlab(level, Feet(boundary), top, Units.Feet((double)a["thickness"]), false);
            made.Add(id);
            var railing = a.Get("railing") as JsonObject;
            if (railing != null) {
              double height = Units.Feet(Num(railing, "height", 1000));
              foreach (var edge in ((List<object>)railing["edges"]).Select(e => (int)(double)e).Distinct()) {
                XY s = boundary[edge], e = boundary[(edge + 1) % boundary.Count];
                made.Add(model.CreateRailing(level, Units.Feet(s), Units.Feet(e), top, height));
              }
            }
            return new JsonObject { { "id", id }, { "area", area } };
          });
        }
        case "create_footing": {
          var boundary = Points(a, "boundary");
          return Change(req, made => {
            string level = Level(a);
            string id = model.CreateSlab(level, Feet(boundary), Elevation(a, "top", level), Units.Feet((double)a["depth"]), true);
            made.Add(id);
            return Made(id);
          });
        }
        case "create_roof": {
          var outline = Points(a, "outline");
          var slopes = Shapes.RoofSlopes(outline, a.Text("type"), (double)a["pitch"], a.Text("ridge"));
          return Change(req, made => {
            string id = model.CreateRoof(Level(a), Feet(outline), Units.Feet((double)a["base"]), Units.Feet(Num(a, "thickness", 200)), slopes);
            made.Add(id);
            return Made(id);
          });
        }
        case "create_stair": {
          var o = (JsonObject)a["origin"];
          int risers = (int)(double)a["risers"];
          double going = (double)a["going"], width = (double)a["width"];
          var flights = Shapes.Flights(a.Text("type"), new XY((double)o["x"], (double)o["y"]), (double)a["direction"], a.Text("turn"), width,
                                       risers, going);
          foreach (var f in flights) {
            f.Start = Units.Feet(f.Start);
            f.End = Units.Feet(f.End);
          }
          string level = Level(a);
          // Revit edits a stair in a group of its own, never inside an
          // open transaction.
          string id = model.CreateStair(level, Units.Feet((double)a["base"]), Units.Feet((double)a["rise"]), risers, Units.Feet(going),
                                        Units.Feet(width), flights);
          var step = new Step();
          step.Made.Add(id);
          steps.Add(step);
          return Made(id);
        }
        case "create_column": {
          var p = (JsonObject)a["position"];
          return Change(req, made => {
            string level = Level(a);
            string id = model.CreateColumn(level, Units.Feet(new XY((double)p["x"], (double)p["y"])), Units.Feet((double)a["width"]),
                                           Units.Feet((double)a["depth"]), Elevation(a, "base", level), Units.Feet(Num(a, "height", 3000)),
                                           Num(a, "rotation", 0) * Math.PI / 180);
            made.Add(id);
            return Made(id);
          });
        }
        case "create_beam": {
          XY s = Point(a, "start"), e = Point(a, "end");
          return Change(req, made => {
            string level = Level(a);
            // A beam's top sits on its level unless top says otherwise, as Revit places it.
            string id = model.CreateBeam(level, Units.Feet(s), Units.Feet(e), Units.Feet((double)a["width"]), Units.Feet((double)a["depth"]),
                                         Elevation(a, "top", level));
            made.Add(id);
            return Made(id);
          });
        }
        case "takeoff":
          return Takeoff(a);
        case "delete_entities": {
          var ids = Ids(a);
          foreach (var id in ids)
            if (!model.Exists(id)) throw NotFound(id);
          return Change(req, (Step step) => {
            // Revit has no undo in its API: copies kept aside bring them back.
            string held = model.Hold(ids);
            model.Delete(ids);
            step.Reverse.Add(() => {
              foreach (var kv in model.Restore(held)) renamed[kv.Key] = kv.Value;
            });
            return new JsonObject { { "deleted", (double)ids.Count } };
          });
        }
        case "modify_entities":
          return Modify(req);
        default:
          return null;
      }
    }

    JsonObject Modify(Request req) {
      var a = req.Args;
      var ids = Ids(a);
      foreach (var id in ids)
        if (!model.Exists(id)) throw NotFound(id);
      string action = a.Text("action");
      if (action == "scale") throw Geometry("Revit cannot scale model elements; give them new sizes instead");
      return Change(req, (Step step) => {
        var changed = ids;
        switch (action) {
          case "move":
          case "copy": {
            var v = (JsonObject)a["vector"];
            double dx = Units.Feet((double)v["x"]), dy = Units.Feet((double)v["y"]), dz = Units.Feet(Num(v, "z", 0));
            if (action == "move") {
              model.Move(ids, dx, dy, dz);
              step.Reverse.Add(() => model.Move(Now(ids), -dx, -dy, -dz));
            } else {
              changed = model.Copy(ids, dx, dy, dz);
              step.Made.AddRange(changed);
            }
            break;
          }
          case "rotate": {
            XY about = Units.Feet(Point(a, "base"));
            double angle = (double)a["angle"] * Math.PI / 180;
            model.Rotate(ids, about, angle);
            step.Reverse.Add(() => model.Rotate(Now(ids), about, -angle));
            break;
          }
          case "set_layer": {
            var before = model.Styles(ids);
            changed = before.Keys.ToList();
            model.SetStyles(changed.ToDictionary(id => id, id => a.Text("layer")));
            step.Reverse.Add(() => model.SetStyles(before.ToDictionary(kv => Now(kv.Key), kv => kv.Value)));
            break;
          }
          case "set_color": {
            var before = model.Colors(ids);
            model.SetColors(ids.ToDictionary(id => id, id => a.Text("color")));
            step.Reverse.Add(() => model.SetColors(before.ToDictionary(kv => Now(kv.Key), kv => kv.Value)));
            break;
          }
          case "mirror": {
            var axis = (JsonObject)a["axis"];
            XY s = Units.Feet(Point(axis, "start")), e = Units.Feet(Point(axis, "end"));
            model.Mirror(ids, s, e);
            step.Reverse.Add(() => model.Mirror(Now(ids), s, e));
            break;
          }
        }
        return new JsonObject { { "ids", changed.Cast<object>().ToList() }, { "count", (double)changed.Count } };
      });
    }

    // Kinds that the take-off measures.
    static readonly string[] measured = { "wall", "slab", "roof", "stair", "column", "beam", "footing", "railing", "room", "opening", "component" };

    JsonObject Takeoff(JsonObject a) {
      var all = model.Entities().Where(x => Array.IndexOf(measured, x.Kind) >= 0).ToList();
      if (a.Text("scope") == "selection") {
        var chosen = new HashSet<string>(model.Selection());
        all = all.Where(x => chosen.Contains(x.Id)).ToList();
      }
      int offset = (int)Num(a, "offset", 0), limit = (int)Num(a, "limit", 200);
      var items = new List<object>();
      foreach (var x in all.Skip(offset).Take(limit)) {
        var q = new JsonObject { { "count", 1.0 } };
        foreach (var kv in Shapes.Millimetres(model.Quantities(x.Id))) q[kv.Key] = kv.Value;
        var item = new JsonObject { { "id", x.Id }, { "kind", x.Kind }, { "quantities", q } };
        if (!string.IsNullOrEmpty(x.Name)) item["name"] = x.Name.Length > 255 ? x.Name.Substring(0, 255) : x.Name;
        items.Add(item);
      }
      return new JsonObject { { "items", items }, { "total", (double)all.Count } };
    }
  }
}
