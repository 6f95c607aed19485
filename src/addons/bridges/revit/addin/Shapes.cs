// The shapes the tools build, worked out in the protocol's millimetres
// without any Revit type: a stair's flights, which footprint edges of a
// roof carry its slope, and Revit's quantities in the protocol's units.
using System;
using System.Collections.Generic;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  // One flight of a stair: the centre line of its run, foot to head, and
  // the risers it climbs.
  public sealed class Flight {
    public XY Start, End;
    public int Risers;
  }

  public static class Shapes {
    public static double Length(XY a, XY b) { return Math.Sqrt((b.X - a.X) * (b.X - a.X) + (b.Y - a.Y) * (b.Y - a.Y)); }

    static double Radians(double degrees) { return degrees * Math.PI / 180; }

    // The flights of a stair. A flight of n risers has n - 1 treads of
    // going each before its head; an L-shaped stair turns a quarter after
    // its first flight, a U-shaped one half, each over a square landing as
    // wide as the stair, to the side turn names (left: counter-clockwise).
    public static List<Flight> Flights(string type, XY origin, double directionDegrees, string turn, double width, int risers, double going) {
      double a = Radians(directionDegrees);
      XY d = new XY(Math.Cos(a), Math.Sin(a));
      double side = turn == "right" ? -1 : 1;
      XY s = new XY(-d.Y * side, d.X * side);  // to the turn's side
      Func<XY, XY, double, XY> at = (p, v, t) => new XY(p.X + v.X * t, p.Y + v.Y * t);
      var flights = new List<Flight>();
      if (type == "straight" || risers < 4) {
        flights.Add(new Flight { Start = origin, End = at(origin, d, (risers - 1) * going), Risers = risers });
        return flights;
      }
      int first = (risers + 1) / 2, second = risers - first;
      var f1 = new Flight { Start = origin, End = at(origin, d, (first - 1) * going), Risers = first };
      flights.Add(f1);
      if (type == "l_shaped") {
        // Across the landing: half the width on, then along the side.
        XY landing = at(at(f1.End, d, width / 2), s, width / 2);
        flights.Add(new Flight { Start = landing, End = at(landing, s, (second - 1) * going), Risers = second });
      } else {
        // Back beside the first flight, one stair width over.
        XY back = new XY(-d.X, -d.Y);
        XY foot = at(f1.End, s, width);
        flights.Add(new Flight { Start = foot, End = at(foot, back, (second - 1) * going), Risers = second });
      }
      return flights;
    }

    // The slope (rise over run) that each footprint edge of a roof carries,
    // in the outline's order; 0 for an edge that sets no slope. A gable
    // slopes from the two eaves along its ridge, a hip from every edge, a
    // shed rises along its ridge axis from its lower end; the ridge runs
    // along the longer side when not given. Pitched outlines are
    // axis-aligned rectangles (the helper checks that first).
    public static List<double> RoofSlopes(IList<XY> outline, string type, double pitchDegrees, string ridge) {
      var slopes = new List<double>();
      if (type == "flat") {
        foreach (var p in outline) slopes.Add(0);
        return slopes;
      }
      double slope = Math.Tan(Radians(pitchDegrees));
      double minX = outline.Min(p => p.X), maxX = outline.Max(p => p.X), minY = outline.Min(p => p.Y), maxY = outline.Max(p => p.Y);
      string axis = ridge ?? (maxX - minX >= maxY - minY ? "x" : "y");
      for (int i = 0; i < outline.Count; i++) {
        XY a = outline[i], b = outline[(i + 1) % outline.Count];
        bool alongX = a.Y == b.Y;
        bool sets;
        if (type == "hip") sets = true;
        else if (type == "gable") sets = alongX == (axis == "x");
        else sets = axis == "x" ? !alongX && a.X == minX : alongX && a.Y == minY;  // shed: the low eave
        slopes.Add(sets ? slope : 0);
      }
      return slopes;
    }

    // Revit's quantities (feet) in the protocol's millimetres: lengths,
    // square and cubic millimetres; counts stay as they are.
    public static Dictionary<string, double> Millimetres(Dictionary<string, double> feet) {
      var mm = new Dictionary<string, double>();
      foreach (var kv in feet) {
        double f = Units.MillimetresPerFoot;
        switch (kv.Key) {
          case "area": mm[kv.Key] = kv.Value * f * f; break;
          case "volume": mm[kv.Key] = kv.Value * f * f * f; break;
          case "risers": case "count": mm[kv.Key] = kv.Value; break;
          default: mm[kv.Key] = kv.Value * f; break;
        }
      }
      return mm;
    }
  }
}
