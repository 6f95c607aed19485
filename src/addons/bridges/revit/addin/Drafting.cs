// Drafting in the level's plan view (line styles for layers, detail lines
// and arcs, text notes, filled regions, and the query over them), the
// IFC class of elements, and materials painted on their faces.
using System;
using System.Collections.Generic;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  // One piece of a drawn line: straight from A to B, or an arc through Mid.
  public sealed class Segment {
    public XY A, B, Mid;
    public bool Arc;
  }

  public static class Drawing {
    // The segments of a polyline: a bulge b (the tangent of a quarter of
    // the arc's angle, positive counter-clockwise) puts the arc's middle
    // b times half the chord to the right of it.
    public static List<Segment> Segments(IList<XY> points, bool closed, IList<double> bulges) {
      var list = new List<Segment>();
      int n = closed ? points.Count : points.Count - 1;
      for (int i = 0; i < n; i++) {
        XY a = points[i], b = points[(i + 1) % points.Count];
        double bulge = bulges != null && i < bulges.Count ? bulges[i] : 0;
        if (bulge == 0) {
          list.Add(new Segment { A = a, B = b });
          continue;
        }
        double dx = b.X - a.X, dy = b.Y - a.Y, len = Math.Sqrt(dx * dx + dy * dy);
        double sag = bulge * len / 2;
        list.Add(new Segment { A = a, B = b, Arc = true, Mid = new XY((a.X + b.X) / 2 + dy / len * sag, (a.Y + b.Y) / 2 - dx / len * sag) });
      }
      return list;
    }

    // The IFC class that a building category is exported as.
    public static string IfcClass(string category) {
      switch (category) {
        case "wall": return "IfcWall";
        case "door": return "IfcDoor";
        case "window": return "IfcWindow";
        case "opening": return "IfcOpeningElement";
        case "slab": case "floor": return "IfcSlab";
        case "ceiling": return "IfcCovering";
        case "roof": return "IfcRoof";
        case "stair": return "IfcStair";
        case "railing": return "IfcRailing";
        case "column": return "IfcColumn";
        case "beam": return "IfcBeam";
        case "footing": return "IfcFooting";
        case "furniture": return "IfcFurnishingElement";
        case "fixture": return "IfcFlowTerminal";
        case "space": return "IfcSpace";
        case "site": return "IfcSite";
        default: return "IfcBuildingElementProxy";  // equipment, other
      }
    }

    // The protocol's layer name as a Revit line style ("Continuous" is
    // Revit's solid pattern).
    public static bool Solid(string linetype) { return linetype != null && string.Equals(linetype, "Continuous", StringComparison.OrdinalIgnoreCase); }

    // Linetype names of other programs that Revit's line patterns have under names of their own.
    static readonly Dictionary<string, string> linetypes = new Dictionary<string, string>(StringComparer.OrdinalIgnoreCase) {
      { "DASHED", "Dash" }, { "DOT", "Dot" }, { "DOTTED", "Dot" }, { "CENTER", "Center" }, { "HIDDEN", "Hidden" },
    };

    public static string LinePattern(string linetype) {
      string revit;
      return linetypes.TryGetValue(linetype, out revit) ? revit : linetype;
    }
  }

  public sealed partial class Tools {
    // The drafting tools; null for any other tool.
    JsonObject RunDrafting(Request req) {
      var a = req.Args;
      switch (req.Tool) {
        case "create_layer": {
          string name = a.Text("name");
          return Change(req, (Step step) => {
            var before = model.LineStyle(name);
            bool created = model.SetLineStyle(name, a.Text("color"), a.Text("linetype"));
            step.Reverse.Add(() => model.PutLineStyle(name, before));
            return new JsonObject { { "name", name }, { "created", created } };
          });
        }
        case "draw_polyline": {
          var pts = Points(a, "points");
          var bulges = a.Get("bulges") is List<object> ? ((List<object>)a["bulges"]).Select(b => (double)b).ToList() : null;
          bool closed = a.Get("closed") is bool && (bool)a["closed"];
          var segments = Drawing.Segments(pts, closed, bulges);
          foreach (var s in segments) {
            s.A = Units.Feet(s.A);
            s.B = Units.Feet(s.B);
            s.Mid = Units.Feet(s.Mid);
          }
          return Draw(req, level => model.DrawCurves(level, segments, a.Text("layer"), a.Text("color")));
        }
        case "draw_circle": {
          XY c = Units.Feet(Point(a, "center"));
          return Draw(req, level => model.DrawCircle(level, c, Units.Feet((double)a["radius"]), a.Text("layer"), a.Text("color")));
        }
        case "add_text": {
          XY at = Units.Feet(Point(a, "position"));
          return Draw(req, level => model.AddText(level, at, a.Text("text"), Units.Feet(Num(a, "height", 250)), Num(a, "rotation", 0) * Math.PI / 180,
                                                  a.Text("align") ?? "left", a.Text("color")));
        }
        case "add_hatch": {
          var boundary = Feet(Points(a, "boundary"));
          return Draw(req, level => model.AddHatch(level, boundary, a.Text("pattern"), a.Text("layer"), a.Text("color")));
        }
        case "query_drawing":
          return Query(a);
        case "place_component":
          return Place(req);
        case "finish_model":
          return Finish(req);
        case "render_scenes":
          return Render(a);
        case "classify": {
          var ids = Ids(a);
          foreach (var id in ids)
            if (!model.Exists(id)) throw NotFound(id);
          var values = new Dictionary<string, object> { { "IfcExportAs", Drawing.IfcClass(a.Text("category")) } };
          var props = a.Get("props") as JsonObject;
          if (props != null)
            foreach (var kv in props) values[kv.Key] = kv.Value;
          return Change(req, (Step step) => {
            int classified = 0;
            foreach (var id in ids) {
              var before = model.ReadParameters(id, values.Keys.ToList());
              if (model.WriteParameters(id, values).Contains("IfcExportAs")) classified++;
              step.Reverse.Add(() => model.WriteParameters(Now(id), before));
            }
            return new JsonObject { { "classified", (double)classified } };
          });
        }
        case "apply_material": {
          var ids = Ids(a);
          foreach (var id in ids)
            if (!model.Exists(id)) throw NotFound(id);
          var m = (JsonObject)a["material"];
          double opacity = Num(m, "opacity", 1);
          string faces = a.Text("faces") ?? "all";
          return Change(req, (Step step) => {
            string material = model.Material(m.Text("name") ?? m.Text("id"), m.Text("color"), opacity);
            int applied = 0;
            foreach (var id in ids) {
              var before = model.Painted(id);
              if (model.Paint(id, material, faces) > 0) applied++;
              step.Reverse.Add(() => model.Repaint(Now(id), before));
            }
            return new JsonObject { { "applied", (double)applied } };
          });
        }
        default:
          return null;
      }
    }

    JsonObject Draw(Request req, Func<string, string> draw) {
      return Change(req, made => {
        string id = draw(Level(req.Args));
        made.Add(id);
        return Made(id);
      });
    }

    JsonObject Query(JsonObject a) {
      string kind = a.Text("kind") ?? "any", layer = a.Text("layer");
      var within = a.Get("within") as JsonObject;
      Box window = null;
      if (within != null) {
        XY lo = Units.Feet(Point(within, "min")), hi = Units.Feet(Point(within, "max"));
        window = new Box { MinX = lo.X, MinY = lo.Y, MaxX = hi.X, MaxY = hi.Y };
      }
      var found = model.Drafting().Where(x => (kind == "any" || x.Kind == kind) && (layer == null || x.Layer == layer) &&
                                              (window == null || (x.Bounds != null && x.Bounds.MinX >= window.MinX && x.Bounds.MinY >= window.MinY &&
                                                                  x.Bounds.MaxX <= window.MaxX && x.Bounds.MaxY <= window.MaxY))).ToList();
      int limit = (int)Num(a, "limit", 100);
      var items = new List<object>();
      foreach (var x in found.Take(limit)) {
        var o = new JsonObject { { "id", x.Id }, { "kind", x.Kind } };
        if (!string.IsNullOrEmpty(x.Layer)) o["layer"] = x.Layer.Length > 255 ? x.Layer.Substring(0, 255) : x.Layer;
        if (!string.IsNullOrEmpty(x.LevelId)) o["levelId"] = x.LevelId;
        if (!string.IsNullOrEmpty(x.Name)) o["name"] = x.Name.Length > 255 ? x.Name.Substring(0, 255) : x.Name;
        items.Add(o);
      }
      return new JsonObject { { "entities", items }, { "total", (double)found.Count }, { "truncated", found.Count > limit } };
    }
  }
}
