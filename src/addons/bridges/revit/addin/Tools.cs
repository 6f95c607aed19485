// The tools in Revit's terms, without any Revit type: arguments in
// millimetres become Revit's internal feet, shapes are worked out here, and
// the model is reached only through IModel (the adapter, RevitModel). Every
// changing call runs in one transaction (or one group of them) of its own,
// which the adapter rolls back when anything fails. Runs on Revit's main
// thread only.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  public struct XY {
    public double X, Y;
    public XY(double x, double y) { X = x; Y = y; }
  }

  public sealed class Entity {
    public string Id, Kind, Name, LevelId, Layer;
    public Box Bounds;  // in plan, for drafting
  }

  // A line style's colour and pattern, to put it back.
  public sealed class StyleState {
    public string Color, Pattern;
  }

  // A box in feet.
  public sealed class Box {
    public double MinX, MinY, MinZ, MaxX, MaxY, MaxZ;
  }

  // What the tools need of Revit, in Revit's units (feet). Ids are the
  // elements' id values as text.
  public interface IModel {
    // Runs change in one transaction named name: committed when it returns,
    // rolled back when it throws (the exception goes on).
    T InTransaction<T>(string name, Func<T> change);
    bool IsLevel(string id);
    string DefaultLevel();  // the active view's level, else the lowest; null when none
    double LevelElevation(string id);
    string CreateLevel(string name, double elevation);
    string CreateWall(string levelId, XY start, XY end, double height, double thickness);
    // The wall's base line and base height; false when id is not a wall.
    bool WallLine(string id, out XY start, out XY end, out double baseZ);
    string AddOpening(string wallId, XY a, XY b, double bottom, double top);
    string AddFamilyInstance(string wallId, string category, XY at, double z);  // category "door" or "window"
    string CreateRoom(string levelId, string name, XY at);
    string AddDimension(string levelId, XY start, XY end, XY lineStart, XY lineEnd, string text);
    List<Entity> Entities();
    Box Bounds();  // null when nothing has geometry
    int Delete(IList<string> ids);
    string Export(string format, string folder, string name);  // the written file

    // Runs body in one group of transactions: kept when it returns true,
    // rolled back when it returns false or throws.
    bool InGroup(string name, Func<bool> body);
    // top is the slab's top face; a foundation slab is a footing.
    string CreateSlab(string levelId, IList<XY> boundary, double top, double thickness, bool foundation);
    string CreateRailing(string levelId, XY start, XY end, double baseZ, double height);
    // slopes: rise over run per outline edge, 0 where an edge sets none.
    string CreateRoof(string levelId, IList<XY> outline, double baseZ, double thickness, IList<double> slopes);
    // Runs in a group of its own (Revit edits stairs outside any transaction).
    string CreateStair(string levelId, double baseZ, double height, int risers, double going, double width, IList<Flight> flights);
    string CreateColumn(string levelId, XY at, double width, double depth, double baseZ, double height, double rotation);
    string CreateBeam(string levelId, XY start, XY end, double width, double depth, double top);
    // What Revit measures of an element: "length", "area", "volume" in
    // feet, "risers", "riserHeight", "treadDepth" for stairs.
    Dictionary<string, double> Quantities(string id);
    List<string> Selection();
    bool Exists(string id);
    void Move(IList<string> ids, double dx, double dy, double dz);
    List<string> Copy(IList<string> ids, double dx, double dy, double dz);  // the copies
    void Rotate(IList<string> ids, XY about, double angle);
    void Mirror(IList<string> ids, XY a, XY b);
    // Keeps copies of elements aside (for undoing their deletion); Restore
    // puts them back and gives each element's new id by its old one.
    string Hold(IList<string> ids);
    Dictionary<string, string> Restore(string held);

    // Line styles, Revit's counterpart of layers: null when there is none.
    StyleState LineStyle(string name);
    bool SetLineStyle(string name, string color, string linetype);  // true when it was made
    void PutLineStyle(string name, StyleState before);  // before null: the style goes
    // Drafting in the level's plan view (else the active view); style and
    // color may be null.
    string DrawCurves(string levelId, IList<Segment> segments, string style, string color);
    string DrawCircle(string levelId, XY center, double radius, string style, string color);
    string AddText(string levelId, XY at, string text, double height, double rotation, string align, string color);
    string AddHatch(string levelId, IList<XY> boundary, string pattern, string style, string color);
    List<Entity> Drafting();
    Dictionary<string, string> Styles(IList<string> ids);  // by id, of the elements that have one
    void SetStyles(IDictionary<string, string> styleById);
    Dictionary<string, string> Colors(IList<string> ids);  // null: no colour of its own
    void SetColors(IDictionary<string, string> colorById);
    // Parameters by name (null: the element has none); Write gives the
    // names it wrote.
    Dictionary<string, object> ReadParameters(string id, IList<string> names);
    List<string> WriteParameters(string id, IDictionary<string, object> values);
    // A material of that name, made or brought to the colour; its id.
    string Material(string name, string color, double opacity);
    Dictionary<int, string> Painted(string id);  // face number -> material
    int Paint(string id, string material, string faces);  // faces painted
    void Repaint(string id, Dictionary<int, string> before);
    // A DirectShape of the parts (feet; their materials are Revit ids).
    string PlaceComponent(string levelId, string category, string name, string definition, IList<Part> parts);
    // The project's name and address; SetProjectInfo leaves a null as it is.
    string[] ProjectInfo();
    void SetProjectInfo(string name, string address);
    // Latitude and longitude (radians), place name and true north angle, to put back.
    object Location();
    void SetLocation(double latitude, double longitude, string place);
    void SetNorth(double angle);  // radians, counter-clockwise
    void PutLocation(object before);
    void SetLevelElevation(string id, double elevation);
    // Lengths shown in millimetres (else feet and inches); gives what it was.
    bool Millimetres(bool on);
    // A plan view for each level that has none, and a 3D view; their ids.
    List<string> Views(IList<string> levelIds);
    // The names of the views that can be pictured (only the 3D views when
    // threeD), and the PNG file of one.
    List<string> Scenes(bool threeD = false);
    string ExportView(string name, int width, int height, string folder);
  }

  public static class Units {
    public const double MillimetresPerFoot = 304.8;
    public static double Feet(double mm) { return mm / MillimetresPerFoot; }
    public static double Millimetres(double feet) { return feet * MillimetresPerFoot; }
    public static XY Feet(XY mm) { return new XY(Feet(mm.X), Feet(mm.Y)); }
  }

  public sealed partial class Tools {
    // The model of the project that is active when a call runs.
    readonly Func<IModel> current;
    IModel model { get { return current(); } }
    // How to take back each changing call through this connection, newest
    // last, for undo.
    readonly List<Step> steps = new List<Step>();

    // One call's undo: delete what it made, then the reverse actions
    // (newest first).
    sealed class Step {
      public readonly List<string> Made = new List<string>();
      public readonly List<Action> Reverse = new List<Action>();
      public bool Empty { get { return Made.Count == 0 && Reverse.Count == 0; } }
    }

    public Tools(IModel m) { current = () => m; }
    public Tools(Func<IModel> active) { current = active; }

    volatile bool forget;

    // A new connection: undo reaches only what was made through it. Any
    // thread; the steps themselves are touched on the main thread only.
    public void ForgetSteps() { forget = true; }

    // Elements that an undo brought back have new ids: the steps before it
    // reach them through their old ones.
    readonly Dictionary<string, string> renamed = new Dictionary<string, string>();

    string Now(string id) {
      string to;
      while (renamed.TryGetValue(id, out to)) id = to;
      return id;
    }

    List<string> Now(IEnumerable<string> ids) { return ids.Select(Now).ToList(); }

    static double Num(JsonObject args, string name, double fallback) {
      object v = args.Get(name);
      return v is double ? (double)v : fallback;
    }

    static XY Point(JsonObject args, string name) {
      var p = (JsonObject)args[name];
      return new XY((double)p["x"], (double)p["y"]);
    }

    static Refusal Geometry(string message) { return new Refusal("geometry_failed", message, Protocol.Details("outcomeUnknown", false)); }

    string Level(JsonObject args) {
      string id = args.Text("levelId");
      if (id != null) {
        if (!model.IsLevel(id)) throw new Refusal("not_found", "no level with id " + id, Protocol.Details("outcomeUnknown", false));
        return id;
      }
      id = model.DefaultLevel();
      if (id == null) throw Geometry("the project has no level; create one first");
      return id;
    }

    JsonObject Change(Request req, Func<List<string>, JsonObject> work) {
      return Change(req, (Step step) => work(step.Made));
    }

    JsonObject Change(Request req, Func<Step, JsonObject> work) {
      var step = new Step();
      var result = model.InTransaction("Ombix: " + req.Tool, () => work(step));
      if (!step.Empty) steps.Add(step);
      return result;
    }

    // A batch in one group: when an item fails, everything the batch did
    // is rolled back, the undo steps of its items included.
    public bool InOneStep(Func<bool> body) {
      int mark = steps.Count;
      bool kept = false;
      try {
        kept = model.InGroup("Ombix: batch", body);
      } finally {
        if (!kept && steps.Count > mark) steps.RemoveRange(mark, steps.Count - mark);
      }
      return kept;
    }

    // The answer to one valid request; a Refusal for the failures of the tool.
    public JsonObject Run(Request req, BridgeFile file) {
      if (forget) {
        forget = false;
        steps.Clear();
        renamed.Clear();
      }
      JsonObject result;
      var a = req.Args;
      switch (req.Tool) {
        case "create_level":
          if (model.Entities().Any(x => x.Kind == "level" && x.Name == a.Text("name")))
            throw new Refusal("conflict", "a level named " + a.Text("name") + " already exists", Protocol.Details("outcomeUnknown", false));
          result = Change(req, made => {
            string id = model.CreateLevel(a.Text("name"), Units.Feet((double)a["elevation"]));
            made.Add(id);
            return new JsonObject { { "id", id }, { "name", a.Text("name") }, { "elevation", a["elevation"] } };
          });
          break;
        case "create_wall": {
          XY s = Point(a, "start"), e = Point(a, "end");
          double length = Math.Sqrt((e.X - s.X) * (e.X - s.X) + (e.Y - s.Y) * (e.Y - s.Y));
          if (length == 0) throw new Refusal("invalid_args", "args.end: must differ from start");
          result = Change(req, made => {
            string level = Level(a);
            string id = model.CreateWall(level, Units.Feet(s), Units.Feet(e), Units.Feet((double)a["height"]), Units.Feet((double)a["thickness"]));
            made.Add(id);
            return new JsonObject { { "id", id }, { "length", length } };
          });
          break;
        }
        case "add_opening":
          result = Change(req, made => {
            string wall = a.Text("wallId");
            XY s, e;
            double baseZ;
            if (!model.WallLine(wall, out s, out e, out baseZ))
              throw new Refusal("not_found", "no wall with id " + wall, Protocol.Details("outcomeUnknown", false));
            double len = Units.Millimetres(Math.Sqrt((e.X - s.X) * (e.X - s.X) + (e.Y - s.Y) * (e.Y - s.Y)));
            double offset = (double)a["offset"], width = (double)a["width"], height = (double)a["height"];
            string type = a.Text("type");
            double sill = type == "door" ? 0 : Num(a, "sill", type == "window" ? 900 : 0);
            if (offset + width > len) throw Geometry("the opening does not fit the wall: it ends " + Json.Short(offset + width) + " mm along a wall of " + Json.Short(len) + " mm");
            Func<double, XY> along = mm => {
              double t = Units.Feet(mm) / Units.Feet(len);
              return new XY(s.X + (e.X - s.X) * t, s.Y + (e.Y - s.Y) * t);
            };
            string id = type == "opening"
              ? model.AddOpening(wall, along(offset), along(offset + width), baseZ + Units.Feet(sill), baseZ + Units.Feet(sill + height))
              : model.AddFamilyInstance(wall, type, along(offset + width / 2), baseZ + Units.Feet(sill));
            made.Add(id);
            return new JsonObject { { "id", id }, { "wallId", wall } };
          });
          break;
        case "create_room": {
          var pts = ((List<object>)a["boundary"]).Select(p => new XY((double)((JsonObject)p)["x"], (double)((JsonObject)p)["y"])).ToList();
          double area = Area(pts);
          if (area <= 0) throw new Refusal("invalid_args", "args.boundary: must enclose an area");
          XY c = Centroid(pts);
          result = Change(req, made => {
            string id = model.CreateRoom(Level(a), a.Text("name"), Units.Feet(c));
            made.Add(id);
            return new JsonObject { { "id", id }, { "area", area } };
          });
          break;
        }
        case "add_dimension": {
          XY s = Point(a, "start"), e = Point(a, "end");
          double length = Math.Sqrt((e.X - s.X) * (e.X - s.X) + (e.Y - s.Y) * (e.Y - s.Y));
          if (length == 0) throw new Refusal("invalid_args", "args.end: must differ from start");
          // The dimension line runs beside the measured points, offset to
          // the left of start to end (a negative offset: to the right).
          double off = Num(a, "offset", 0);
          XY n = new XY(-(e.Y - s.Y) / length * off, (e.X - s.X) / length * off);
          result = Change(req, made => {
            string id = model.AddDimension(Level(a), Units.Feet(s), Units.Feet(e), Units.Feet(new XY(s.X + n.X, s.Y + n.Y)),
                                           Units.Feet(new XY(e.X + n.X, e.Y + n.Y)), a.Text("text"));
            made.Add(id);
            return new JsonObject { { "id", id }, { "value", length } };
          });
          break;
        }
        case "list_entities": {
          string kind = a.Text("kind"), level = a.Text("levelId");
          var list = model.Entities().Where(x => (kind == null || x.Kind == kind) && (level == null || x.LevelId == level)).ToList();
          var items = new List<object>();
          foreach (var x in list) {
            var o = new JsonObject { { "id", x.Id }, { "kind", x.Kind } };
            if (!string.IsNullOrEmpty(x.Name)) o["name"] = x.Name.Length > 255 ? x.Name.Substring(0, 255) : x.Name;
            if (!string.IsNullOrEmpty(x.LevelId)) o["levelId"] = x.LevelId;
            items.Add(o);
          }
          result = new JsonObject { { "entities", items }, { "total", (double)items.Count } };
          break;
        }
        case "get_geometry_summary": {
          var counts = new JsonObject();
          var all = model.Entities();
          foreach (var g in all.GroupBy(x => x.Kind)) counts[g.Key] = (double)g.Count();
          result = new JsonObject { { "entityCount", (double)all.Count }, { "counts", counts } };
          var b = BoundsValue(model.Bounds());
          if (b != null) result["bounds"] = b;
          break;
        }
        case "undo": {
          int want = (int)Num(a, "steps", 1), undone = 0;
          var taken = new List<Step>();
          var names = new Dictionary<string, string>(renamed);
          try {
            Undo(want, taken);
          } catch {
            renamed.Clear();
            foreach (var kv in names) renamed[kv.Key] = kv.Value;
            throw;
          }
          // Only once the transaction held are the steps gone.
          steps.RemoveRange(steps.Count - taken.Count, taken.Count);
          undone = taken.Count;
          result = new JsonObject { { "undone", (double)undone } };
          break;
        }
        case "export":
          result = Export(req, file);
          break;
        default:
          result = RunMore(req) ?? RunDrafting(req);
          if (result != null) break;
          throw new Refusal("unsupported_tool", req.Tool + " is " + Bridge.NotHere);
      }
      return Protocol.Success(req.Id, req.Tool, result, Summary());
    }

    // Takes back the last want steps, newest first, in one transaction.
    void Undo(int want, List<Step> taken) {
      model.InTransaction("Ombix: undo", () => {
        for (int i = steps.Count - 1; i >= 0 && taken.Count < want; i--) {
          var last = steps[i];
          if (last.Made.Count > 0) model.Delete(Now(last.Made));
          for (int r = last.Reverse.Count - 1; r >= 0; r--) last.Reverse[r]();
          taken.Add(last);
        }
        return taken.Count;
      });
    }

    // Revit writes these of the protocol's formats.
    static readonly string[] formats = { "dwg", "ifc" };

    JsonObject Export(Request req, BridgeFile file) {
      string format = req.Args.Text("format");
      if (Array.IndexOf(formats, format) < 0)
        throw new Refusal("invalid_args", "args.format: Revit exports " + string.Join(" and ", formats));
      string name = req.Args.Text("filename") ?? "model";
      if (name.Contains("..")) throw new Refusal("invalid_args", "args.filename: must not hold \"..\"");
      string folder = ExportFolder(file);
      Directory.CreateDirectory(folder);
      string path = Path.Combine(folder, name + "." + format);
      if (File.Exists(path) && !req.Confirmed)
        throw new Refusal("confirmation_required", "export would replace " + path, Protocol.Details("action", "export"));
      string written = model.Export(format, folder, name);
      return new JsonObject { { "format", format }, { "path", written }, { "bytes", (double)new FileInfo(written).Length } };
    }

    // bridge.json's "exportDir" ("" counts as absent), else Documents\Ombix App\exports.
    public static string ExportFolder(BridgeFile file) {
      if (file != null && !string.IsNullOrEmpty(file.ExportDir)) return file.ExportDir;
      string docs = Environment.GetFolderPath(Environment.SpecialFolder.MyDocuments);
      if (string.IsNullOrEmpty(docs)) docs = Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.UserProfile), "Documents");
      return Path.Combine(docs, "Ombix App", "exports");
    }

    JsonObject Summary() {
      var s = new JsonObject { { "entityCount", (double)model.Entities().Count } };
      var b = BoundsValue(model.Bounds());
      if (b != null) s["bounds"] = b;
      return s;
    }

    static double Clamp(double feet) { return Math.Max(-1e7, Math.Min(1e7, Units.Millimetres(feet))); }

    public static JsonObject BoundsValue(Box b) {
      if (b == null) return null;
      return new JsonObject {
        { "min", new JsonObject { { "x", Clamp(b.MinX) }, { "y", Clamp(b.MinY) }, { "z", Clamp(b.MinZ) } } },
        { "max", new JsonObject { { "x", Clamp(b.MaxX) }, { "y", Clamp(b.MaxY) }, { "z", Clamp(b.MaxZ) } } }};
    }

    // The area a polygon encloses, whichever way round it goes.
    public static double Area(IList<XY> p) {
      double twice = 0;
      for (int i = 0; i < p.Count; i++) {
        XY a = p[i], b = p[(i + 1) % p.Count];
        twice += a.X * b.Y - b.X * a.Y;
      }
      return Math.Abs(twice) / 2;
    }

    // The centroid of a polygon's area (where the room is placed).
    public static XY Centroid(IList<XY> p) {
      double cx = 0, cy = 0, twice = 0;
      for (int i = 0; i < p.Count; i++) {
        XY a = p[i], b = p[(i + 1) % p.Count];
        double cross = a.X * b.Y - b.X * a.Y;
        twice += cross;
        cx += (a.X + b.X) * cross;
        cy += (a.Y + b.Y) * cross;
      }
      return new XY(cx / (3 * twice), cy / (3 * twice));
    }
  }

  // The quantities page for Revit.
  public static class Quantities {
    public const string MakerSite = "https://ombix.app";

    // <origin>/cad/quantities?app=revit, where origin is bridge.json's
    // "origin" when it is https, or plain http to exactly localhost or
    // 127.0.0.1 (any port), shorter than 300 characters and without white
    // space (trailing slashes cut); else the maker's site.
    public static string Url(string origin) {
      return (Usable(origin) ? origin.TrimEnd('/') : MakerSite) + "/cad/quantities?app=revit";
    }

    static bool Usable(string o) {
      if (string.IsNullOrEmpty(o) || o.Length >= 300 || o.Any(char.IsWhiteSpace)) return false;
      if (o.StartsWith("https://", StringComparison.Ordinal)) return true;
      if (!o.StartsWith("http://", StringComparison.Ordinal)) return false;
      string rest = o.Substring(7);
      int end = rest.IndexOfAny(new[] { '/', '?', '#' });
      string authority = end < 0 ? rest : rest.Substring(0, end);
      string host = authority;
      int colon = authority.LastIndexOf(':');
      if (colon >= 0) {
        string port = authority.Substring(colon + 1);
        if (port.Length == 0 || port.Length > 5 || !port.All(ch => ch >= '0' && ch <= '9')) return false;
        host = authority.Substring(0, colon);
      }
      return host == "localhost" || host == "127.0.0.1";
    }
  }
}
