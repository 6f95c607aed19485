// A component placed from its parts: boxes and cylinders in the piece's
// own coordinates, turned about Z and moved to the position and base, as
// extrusions for one DirectShape. Worked out in millimetres without any
// Revit type.
using System;
using System.Collections.Generic;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  public struct P3 {
    public double X, Y, Z;
    public P3(double x, double y, double z) { X = x; Y = y; Z = z; }
    public P3 Scaled(double f) { return new P3(X * f, Y * f, Z * f); }
  }

  // One part as an extrusion: a box's base corners, or a cylinder's base
  // centre, radius and axis, extruded Length along Direction.
  public sealed class Part {
    public bool Cylinder;
    public List<P3> Corners = new List<P3>();
    public P3 Center, Direction;
    public double Radius, Length;
    public string Material;  // the component's material id
  }

  public static class Component {
    static P3 P(JsonObject o) { return new P3((double)o["x"], (double)o["y"], (double)o["z"]); }

    // The parts in the model's millimetres: origin at (position, base),
    // turned by rotation degrees counter-clockwise about Z.
    public static List<Part> Parts(IList<object> parts, XY position, double baseZ, double rotationDegrees) {
      double r = rotationDegrees * Math.PI / 180, c = Math.Cos(r), s = Math.Sin(r);
      Func<P3, P3> place = p => new P3(position.X + p.X * c - p.Y * s, position.Y + p.X * s + p.Y * c, baseZ + p.Z);
      Func<P3, P3> turn = d => new P3(d.X * c - d.Y * s, d.X * s + d.Y * c, d.Z);
      var list = new List<Part>();
      foreach (JsonObject o in parts) {
        var part = new Part { Material = o.Text("material") };
        if (o.Text("shape") == "box") {
          P3 lo = P((JsonObject)o["min"]), hi = P((JsonObject)o["max"]);
          foreach (var q in new[] { new P3(lo.X, lo.Y, lo.Z), new P3(hi.X, lo.Y, lo.Z), new P3(hi.X, hi.Y, lo.Z), new P3(lo.X, hi.Y, lo.Z) })
            part.Corners.Add(place(q));
          part.Direction = new P3(0, 0, 1);
          part.Length = hi.Z - lo.Z;
        } else {
          string axis = o.Text("axis") ?? "z";
          part.Cylinder = true;
          part.Center = place(P((JsonObject)o["center"]));
          part.Radius = (double)o["radius"];
          part.Length = (double)o["height"];
          part.Direction = turn(axis == "x" ? new P3(1, 0, 0) : axis == "y" ? new P3(0, 1, 0) : new P3(0, 0, 1));
        }
        list.Add(part);
      }
      return list;
    }

    // The same in feet (directions stay unit vectors).
    public static List<Part> Feet(List<Part> mm) {
      double f = 1 / Units.MillimetresPerFoot;
      foreach (var p in mm) {
        p.Corners = p.Corners.Select(q => q.Scaled(f)).ToList();
        p.Center = p.Center.Scaled(f);
        p.Radius *= f;
        p.Length *= f;
      }
      return mm;
    }

    // The Revit category of a component's kind (DirectShapes cannot be doors
    // or windows: those, facade pieces and the rest are generic models).
    public static string Category(string kind) {
      switch (kind) {
        case "furniture": case "decor": return "furniture";
        case "kitchen": return "casework";
        case "bathroom": return "plumbing";
        case "lighting": return "lighting";
        case "landscape": return "planting";
        case "equipment": return "equipment";
        default: return "generic";
      }
    }
  }

  public sealed partial class Tools {
    JsonObject Place(Request req) {
      var a = req.Args;
      var pos = (JsonObject)a["position"];
      var parts = Component.Feet(Component.Parts((List<object>)a["parts"], new XY((double)pos["x"], (double)pos["y"]), (double)a["base"],
                                                 (double)a["rotation"]));
      var materials = ((List<object>)a["materials"]).Cast<JsonObject>().ToList();
      string definition = a.Text("definition");
      return Change(req, made => {
        string level = Level(a);
        // The component's materials as Revit materials, by the part's id.
        var ids = new Dictionary<string, string>();
        foreach (var m in materials) ids[m.Text("id")] = model.Material(m.Text("name") ?? m.Text("id"), m.Text("color"), Num(m, "opacity", 1));
        foreach (var p in parts) p.Material = ids[p.Material];
        string id = model.PlaceComponent(level, Component.Category(a.Text("category")), a.Text("name") ?? a.Text("piece"), definition, parts);
        made.Add(id);
        return new JsonObject { { "id", id }, { "definition", definition } };
      });
    }
  }
}
