// The adapter: the only code of the add-in that calls the Revit API, written
// to the API's documentation. The model operations run on Revit's main
// thread inside the external event's handler; the ribbon and the event are
// made in OnStartup, the dialog shown from a command. Lengths are Revit's
// internal feet.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using Autodesk.Revit.DB;
using Autodesk.Revit.DB.Architecture;
using Autodesk.Revit.DB.Structure;
using Autodesk.Revit.UI;
using OmbixArvel.Revit.Core;
using Units = OmbixArvel.Revit.Core.Units;

namespace OmbixArvel.Revit {
  public sealed class RevitModel : IModel {
    readonly Document doc;
    readonly UIDocument ui;

    RevitModel(UIDocument u) { ui = u; doc = u.Document; }

    // The model of the active project; a Refusal when none is open.
    public static RevitModel Of(UIApplication app) {
      var ui = app == null ? null : app.ActiveUIDocument;
      if (ui == null || ui.Document == null)
        throw new Refusal("app_unavailable", "no Revit project is open", Protocol.Details("outcomeUnknown", false));
      return new RevitModel(ui);
    }

    // --- the add-in's place in Revit ----------------------------------------------

    public static string VersionNumber(UIControlledApplication app) { return app.ControlledApplication.VersionNumber; }

    public static void AddRibbon(UIControlledApplication app, string assemblyPath) {
      RibbonPanel panel = app.CreateRibbonPanel("Ombix");
      foreach (var b in new[] {
          new[] { "OmbixArvel.Connect", "Connect", "Connect Revit to the Ombix helper (اتصال)" },
          new[] { "OmbixArvel.Status", "Status", "Show whether Revit is connected to Ombix (وضعیت)" },
          new[] { "OmbixArvel.Quantities", "Quantities", "Open the quantities page of Arvel Studio (مقادیر)" } }) {
        var data = new PushButtonData(b[0], b[1], assemblyPath, b[0]);
        data.ToolTip = b[2];
        panel.AddItem(data);
      }
    }

    // The external event that brings the dispatcher's work onto the main thread.
    public static Action MakeRaise(IExternalEventHandler handler) {
      ExternalEvent e = ExternalEvent.Create(handler);
      return () => e.Raise();
    }

    public static void ShowDialog(string text) { TaskDialog.Show("Ombix", text); }

    // --- model operations ------------------------------------------------------------

    public T InTransaction<T>(string name, Func<T> change) {
      using (var t = new Transaction(doc, name)) {
        t.Start();
        try {
          T result = change();
          t.Commit();
          return result;
        } catch {
          if (t.GetStatus() == TransactionStatus.Started) t.RollBack();
          throw;
        }
      }
    }

    static ElementId Id(string text) {
      long v;
      return long.TryParse(text, System.Globalization.NumberStyles.Integer, System.Globalization.CultureInfo.InvariantCulture, out v)
                 ? new ElementId(v) : ElementId.InvalidElementId;
    }

    static string Text(ElementId id) { return id.Value.ToString(System.Globalization.CultureInfo.InvariantCulture); }

    T Get<T>(string id) where T : Element { return doc.GetElement(Id(id)) as T; }

    public bool IsLevel(string id) { return Get<Level>(id) != null; }

    public string DefaultLevel() {
      View v = doc.ActiveView;
      if (v != null && v.GenLevel != null) return Text(v.GenLevel.Id);
      Level lowest = new FilteredElementCollector(doc).OfClass(typeof(Level)).Cast<Level>().OrderBy(l => l.Elevation).FirstOrDefault();
      return lowest == null ? null : Text(lowest.Id);
    }

    public double LevelElevation(string id) { return Get<Level>(id).Elevation; }

    public string CreateLevel(string name, double elevation) {
      Level l = Level.Create(doc, elevation);
      l.Name = name;
      return Text(l.Id);
    }

    public string CreateWall(string levelId, XY start, XY end, double height, double thickness) {
      double z = LevelElevation(levelId);
      Line line = Line.CreateBound(new XYZ(start.X, start.Y, z), new XYZ(end.X, end.Y, z));
      // A wall's thickness is its type's: the basic type nearest to it.
      WallType type = new FilteredElementCollector(doc).OfClass(typeof(WallType)).Cast<WallType>()
                          .Where(t => t.Kind == WallKind.Basic).OrderBy(t => Math.Abs(t.Width - thickness)).FirstOrDefault();
      if (type == null) throw new Refusal("geometry_failed", "the project has no basic wall type", Protocol.Details("outcomeUnknown", false));
      Wall w = Wall.Create(doc, line, type.Id, Id(levelId), height, 0, false, false);
      return Text(w.Id);
    }

    public bool WallLine(string id, out XY start, out XY end, out double baseZ) {
      start = end = new XY();
      baseZ = 0;
      Wall w = Get<Wall>(id);
      var lc = w == null ? null : w.Location as LocationCurve;
      if (lc == null) return false;
      XYZ a = lc.Curve.GetEndPoint(0), b = lc.Curve.GetEndPoint(1);
      start = new XY(a.X, a.Y);
      end = new XY(b.X, b.Y);
      baseZ = a.Z;
      return true;
    }

    public string AddOpening(string wallId, XY a, XY b, double bottom, double top) {
      Opening o = doc.Create.NewOpening(Get<Wall>(wallId), new XYZ(a.X, a.Y, bottom), new XYZ(b.X, b.Y, top));
      return Text(o.Id);
    }

    public string AddFamilyInstance(string wallId, string category, XY at, double z) {
      Wall w = Get<Wall>(wallId);
      BuiltInCategory c = category == "door" ? BuiltInCategory.OST_Doors : BuiltInCategory.OST_Windows;
      var symbol = new FilteredElementCollector(doc).OfClass(typeof(FamilySymbol)).OfCategory(c).FirstElement() as FamilySymbol;
      if (symbol == null)
        throw new Refusal("geometry_failed", "the project has no " + category + " family loaded", Protocol.Details("outcomeUnknown", false));
      if (!symbol.IsActive) symbol.Activate();
      Level level = doc.GetElement(w.LevelId) as Level;
      FamilyInstance f = doc.Create.NewFamilyInstance(new XYZ(at.X, at.Y, z), symbol, w, level, StructuralType.NonStructural);
      return Text(f.Id);
    }

    public string CreateRoom(string levelId, string name, XY at) {
      Room r = doc.Create.NewRoom(Get<Level>(levelId), new UV(at.X, at.Y));
      r.Name = name;
      return Text(r.Id);
    }

    public string AddDimension(string levelId, XY start, XY end, XY lineStart, XY lineEnd, string text) {
      double z = LevelElevation(levelId);
      // A dimension measures between references: the ends of a model line
      // drawn on the level between the two points.
      SketchPlane plane = SketchPlane.Create(doc, Plane.CreateByNormalAndOrigin(XYZ.BasisZ, new XYZ(0, 0, z)));
      ModelCurve measured = doc.Create.NewModelCurve(Line.CreateBound(new XYZ(start.X, start.Y, z), new XYZ(end.X, end.Y, z)), plane);
      var refs = new ReferenceArray();
      refs.Append(measured.GeometryCurve.GetEndPointReference(0));
      refs.Append(measured.GeometryCurve.GetEndPointReference(1));
      Dimension d = doc.Create.NewDimension(doc.ActiveView, Line.CreateBound(new XYZ(lineStart.X, lineStart.Y, z), new XYZ(lineEnd.X, lineEnd.Y, z)), refs);
      if (d == null) throw new Refusal("geometry_failed", "Revit made no dimension between these points", Protocol.Details("outcomeUnknown", false));
      if (!string.IsNullOrEmpty(text)) d.ValueOverride = text;
      return Text(d.Id);
    }

    static string KindOf(Element e) {
      if (e is Level) return "level";
      if (e is Wall) return "wall";
      if (e is Opening) return "opening";
      var f = e as FamilyInstance;
      if (f != null) {
        if (f.StructuralType == StructuralType.Column) return "column";
        if (f.StructuralType == StructuralType.Beam) return "beam";
        var c = e.Category;
        return c != null && (c.Name == "Doors" || c.Name == "Windows") ? "opening" : null;
      }
      if (e is Room) return "room";
      if (e is Dimension) return "dimension";
      var floor = e as Floor;
      if (floor != null) return floor.FloorType != null && floor.FloorType.IsFoundationSlab ? "footing" : "slab";
      if (e is RoofBase) return "roof";
      if (e is Stairs) return "stair";
      if (e is Railing) return "railing";
      if (e is DirectShape) return "component";
      return null;
    }

    public List<Entity> Entities() {
      var list = new List<Entity>();
      foreach (Element e in new FilteredElementCollector(doc).WhereElementIsNotElementType()) {
        string kind = KindOf(e);
        if (kind == null) continue;
        var x = new Entity { Id = Text(e.Id), Kind = kind, Name = e.Name };
        if (e.LevelId != null && e.LevelId.Value >= 0) x.LevelId = Text(e.LevelId);
        list.Add(x);
      }
      return list;
    }

    public Box Bounds() {
      Box box = null;
      foreach (Element e in new FilteredElementCollector(doc).WhereElementIsNotElementType()) {
        if (KindOf(e) == null || e is Level) continue;
        BoundingBoxXYZ b = e.get_BoundingBox(null);
        if (b == null) continue;
        if (box == null) box = new Box { MinX = b.Min.X, MinY = b.Min.Y, MinZ = b.Min.Z, MaxX = b.Max.X, MaxY = b.Max.Y, MaxZ = b.Max.Z };
        box.MinX = Math.Min(box.MinX, b.Min.X);
        box.MinY = Math.Min(box.MinY, b.Min.Y);
        box.MinZ = Math.Min(box.MinZ, b.Min.Z);
        box.MaxX = Math.Max(box.MaxX, b.Max.X);
        box.MaxY = Math.Max(box.MaxY, b.Max.Y);
        box.MaxZ = Math.Max(box.MaxZ, b.Max.Z);
      }
      return box;
    }

    public int Delete(IList<string> ids) {
      // Elements already gone (an opening with its wall) are passed over.
      var present = ids.Select(Id).Where(i => doc.GetElement(i) != null).ToList();
      if (present.Count == 0) return 0;
      return doc.Delete(present).Count;
    }

    public string Export(string format, string folder, string name) {
      bool ok;
      if (format == "dwg") {
        View view = doc.ActiveView;
        if (view == null || !view.CanBePrinted)
          throw new Refusal("geometry_failed", "the active view cannot be exported; open a plan or 3D view", Protocol.Details("outcomeUnknown", false));
        ok = doc.Export(folder, name, new List<ElementId> { view.Id }, new DWGExportOptions());
      } else {
        // IFC export needs a modifiable document: an open transaction,
        // rolled back afterwards, since the export changes nothing for good.
        using (var t = new Transaction(doc, "Ombix: export")) {
          t.Start();
          try {
            ok = doc.Export(folder, name, new IFCExportOptions());
          } finally {
            t.RollBack();
          }
        }
      }
      string path = Path.Combine(folder, name + "." + format);
      if (!ok || !File.Exists(path))
        throw new Refusal("geometry_failed", "Revit did not export the model as " + format, Protocol.Details("outcomeUnknown", false));
      return path;
    }

    // --- the building tools -------------------------------------------------------------

    public bool InGroup(string name, Func<bool> body) {
      using (var g = new TransactionGroup(doc, name)) {
        g.Start();
        bool keep = false;
        try {
          keep = body();
        } finally {
          if (keep) g.Assimilate();
          else g.RollBack();
        }
        return keep;
      }
    }

    Level LevelOf(string id) { return Get<Level>(id); }

    static CurveLoop Loop(IList<XY> pts, double z) {
      var loop = new CurveLoop();
      for (int i = 0; i < pts.Count; i++) {
        XY a = pts[i], b = pts[(i + 1) % pts.Count];
        loop.Append(Line.CreateBound(new XYZ(a.X, a.Y, z), new XYZ(b.X, b.Y, z)));
      }
      return loop;
    }

    static Refusal Geometry(string message) { return new Refusal("geometry_failed", message, Protocol.Details("outcomeUnknown", false)); }

    // A type of the kind asked whose compound structure is thickness
    // thick: the first whose width it already is, else a copy of the first
    // with its core layer made to fit, named after the thickness.
    T TypeOfThickness<T>(IEnumerable<T> candidates, double thickness, string what) where T : HostObjAttributes {
      var all = candidates.ToList();
      var exact = all.FirstOrDefault(t => Math.Abs(t.GetCompoundStructure().GetWidth() - thickness) < 1e-6);
      if (exact != null) return exact;
      var first = all.FirstOrDefault();
      if (first == null) throw Geometry("the project has no " + what + " type");
      string name = first.Name + " " + Json.Short(Math.Round(Units.Millimetres(thickness), 1)) + " mm (Ombix)";
      var named = all.FirstOrDefault(t => t.Name == name);
      if (named != null) return named;
      var copy = (T)first.Duplicate(name);
      CompoundStructure cs = copy.GetCompoundStructure();
      int core = cs.GetFirstCoreLayerIndex();
      double others = cs.GetWidth() - cs.GetLayerWidth(core);
      if (others >= thickness)
        throw Geometry("the " + what + " type's finish layers are thicker than " + Json.Short(Units.Millimetres(thickness)) + " mm");
      cs.SetLayerWidth(core, thickness - others);
      copy.SetCompoundStructure(cs);
      return copy;
    }

    public string CreateSlab(string levelId, IList<XY> boundary, double top, double thickness, bool foundation) {
      Level level = LevelOf(levelId);
      var types = new FilteredElementCollector(doc).OfClass(typeof(FloorType)).Cast<FloorType>().Where(t => t.IsFoundationSlab == foundation);
      FloorType type = TypeOfThickness(types, thickness, foundation ? "foundation slab" : "floor");
      Floor f = Floor.Create(doc, new List<CurveLoop> { Loop(boundary, level.Elevation) }, type.Id, level.Id, foundation, null, 0);
      // A floor's top face lies at its level plus this offset.
      f.get_Parameter(BuiltInParameter.FLOOR_HEIGHTABOVELEVEL_PARAM).Set(top - level.Elevation);
      return Text(f.Id);
    }

    public string CreateRailing(string levelId, XY start, XY end, double baseZ, double height) {
      var types = new FilteredElementCollector(doc).OfClass(typeof(RailingType)).Cast<RailingType>().ToList();
      RailingType type = types.FirstOrDefault(t => Math.Abs(t.TopRailHeight - height) < 1e-6);
      if (type == null) {
        if (types.Count == 0) throw Geometry("the project has no railing type");
        string name = types[0].Name + " " + Json.Short(Math.Round(Units.Millimetres(height), 1)) + " mm (Ombix)";
        type = types.FirstOrDefault(t => t.Name == name) ?? (RailingType)types[0].Duplicate(name);
        type.TopRailHeight = height;
      }
      var path = new CurveLoop();
      path.Append(Line.CreateBound(new XYZ(start.X, start.Y, baseZ), new XYZ(end.X, end.Y, baseZ)));
      return Text(Railing.Create(doc, path, type.Id, Id(levelId)).Id);
    }

    public string CreateRoof(string levelId, IList<XY> outline, double baseZ, double thickness, IList<double> slopes) {
      Level level = LevelOf(levelId);
      RoofType type = TypeOfThickness(new FilteredElementCollector(doc).OfClass(typeof(RoofType)).Cast<RoofType>(), thickness, "roof");
      var footprint = new CurveArray();
      foreach (Curve c in Loop(outline, level.Elevation)) footprint.Append(c);
      ModelCurveArray edges;
      FootPrintRoof roof = doc.Create.NewFootPrintRoof(footprint, level, type, out edges);
      roof.get_Parameter(BuiltInParameter.ROOF_LEVEL_OFFSET_PARAM).Set(baseZ - level.Elevation);
      // The mapping gives the model curve of each footprint curve, in order.
      for (int i = 0; i < edges.Size; i++) {
        ModelCurve edge = edges.get_Item(i);
        bool sloped = slopes[i] > 0;
        roof.set_DefinesSlope(edge, sloped);
        if (sloped) roof.set_SlopeAngle(edge, slopes[i]);
      }
      return Text(roof.Id);
    }

    sealed class KeepWarnings : IFailuresPreprocessor {
      public FailureProcessingResult PreprocessFailures(FailuresAccessor failuresAccessor) { return FailureProcessingResult.Continue; }
    }

    public string CreateStair(string levelId, double baseZ, double height, int risers, double going, double width, IList<Flight> flights) {
      string made = null;
      // One group: Revit starts a stair's edit scope only while no
      // transaction is open, so the group holds the scope and the
      // transactions inside it, and rolls all of them back on a failure.
      bool kept = InGroup("Ombix: create_stair", () => {
        Level baseLevel = LevelOf(levelId);
        double top = baseZ + height;
        // The scope starts between two levels; the stair's own offsets then
        // set its foot and head wherever they are.
        Level upper = new FilteredElementCollector(doc).OfClass(typeof(Level)).Cast<Level>()
                          .Where(l => l.Elevation > baseLevel.Elevation).OrderBy(l => Math.Abs(l.Elevation - top)).FirstOrDefault();
        if (upper == null) {
          using (var t = new Transaction(doc, "Ombix: stair top level")) {
            t.Start();
            upper = Level.Create(doc, Math.Max(top, baseLevel.Elevation + height));
            t.Commit();
          }
        }
        using (var scope = new StairsEditScope(doc, "Ombix: create_stair")) {
          ElementId stairsId = scope.Start(baseLevel.Id, upper.Id);
          using (var t = new Transaction(doc, "Ombix: stair runs")) {
            t.Start();
            var stairs = (Stairs)doc.GetElement(stairsId);
            stairs.get_Parameter(BuiltInParameter.STAIRS_BASE_OFFSET).Set(baseZ - baseLevel.Elevation);
            stairs.get_Parameter(BuiltInParameter.STAIRS_TOP_LEVEL_PARAM).Set(baseLevel.Id);
            stairs.get_Parameter(BuiltInParameter.STAIRS_TOP_OFFSET).Set(top - baseLevel.Elevation);
            stairs.DesiredRisersNumber = risers;
            stairs.ActualTreadDepth = going;
            StairsRun previous = null;
            foreach (var f in flights) {
              StairsRun run = StairsRun.CreateStraightRun(doc, stairsId, Line.CreateBound(new XYZ(f.Start.X, f.Start.Y, 0), new XYZ(f.End.X, f.End.Y, 0)),
                                                          StairsRunJustification.Center);
              run.ActualRunWidth = width;
              if (previous != null) StairsLanding.CreateAutomaticLanding(doc, previous.Id, run.Id);
              previous = run;
            }
            t.Commit();
          }
          scope.Commit(new KeepWarnings());
          made = Text(stairsId);
        }
        return true;
      });
      if (!kept || made == null) throw Geometry("Revit did not make the stair");
      return made;
    }

    FamilySymbol SymbolOfSize(BuiltInCategory category, double width, double depth, string what) {
      var symbols = new FilteredElementCollector(doc).OfClass(typeof(FamilySymbol)).OfCategory(category).Cast<FamilySymbol>().ToList();
      Func<FamilySymbol, bool> fits = s => {
        Parameter b = s.LookupParameter("b"), h = s.LookupParameter("h");
        return b != null && h != null && Math.Abs(b.AsDouble() - width) < 1e-6 && Math.Abs(h.AsDouble() - depth) < 1e-6;
      };
      FamilySymbol symbol = symbols.FirstOrDefault(fits);
      if (symbol == null) {
        // The rectangular families size their types by b (width) and h (depth).
        FamilySymbol first = symbols.FirstOrDefault(s => s.LookupParameter("b") != null && s.LookupParameter("h") != null);
        if (first == null) throw Geometry("the project has no rectangular " + what + " family loaded");
        string name = Json.Short(Math.Round(Units.Millimetres(width), 1)) + " x " + Json.Short(Math.Round(Units.Millimetres(depth), 1)) + "mm (Ombix)";
        symbol = symbols.FirstOrDefault(s => s.Name == name) ?? (FamilySymbol)first.Duplicate(name);
        symbol.LookupParameter("b").Set(width);
        symbol.LookupParameter("h").Set(depth);
      }
      if (!symbol.IsActive) symbol.Activate();
      return symbol;
    }

    public string CreateColumn(string levelId, XY at, double width, double depth, double baseZ, double height, double rotation) {
      Level level = LevelOf(levelId);
      FamilySymbol symbol = SymbolOfSize(BuiltInCategory.OST_StructuralColumns, width, depth, "structural column");
      FamilyInstance c = doc.Create.NewFamilyInstance(new XYZ(at.X, at.Y, level.Elevation), symbol, level, StructuralType.Column);
      c.get_Parameter(BuiltInParameter.FAMILY_BASE_LEVEL_OFFSET_PARAM).Set(baseZ - level.Elevation);
      c.get_Parameter(BuiltInParameter.FAMILY_TOP_LEVEL_PARAM).Set(level.Id);
      c.get_Parameter(BuiltInParameter.FAMILY_TOP_LEVEL_OFFSET_PARAM).Set(baseZ + height - level.Elevation);
      if (rotation != 0)
        ElementTransformUtils.RotateElements(doc, new List<ElementId> { c.Id }, Line.CreateBound(new XYZ(at.X, at.Y, 0), new XYZ(at.X, at.Y, 1)), rotation);
      return Text(c.Id);
    }

    public string CreateBeam(string levelId, XY start, XY end, double width, double depth, double top) {
      Level level = LevelOf(levelId);
      FamilySymbol symbol = SymbolOfSize(BuiltInCategory.OST_StructuralFraming, width, depth, "structural framing");
      Line line = Line.CreateBound(new XYZ(start.X, start.Y, top), new XYZ(end.X, end.Y, top));
      return Text(doc.Create.NewFamilyInstance(line, symbol, level, StructuralType.Beam).Id);
    }

    static void Measure(Element e, BuiltInParameter p, string name, Dictionary<string, double> into) {
      Parameter v = e.get_Parameter(p);
      if (v != null && v.StorageType == StorageType.Double) into[name] = v.AsDouble();
    }

    public Dictionary<string, double> Quantities(string id) {
      var q = new Dictionary<string, double>();
      Element e = doc.GetElement(Id(id));
      if (e == null) return q;
      var stairs = e as Stairs;
      if (stairs != null) {
        q["risers"] = stairs.ActualRisersNumber;
        q["riserHeight"] = stairs.ActualRiserHeight;
        q["treadDepth"] = stairs.ActualTreadDepth;
        q["height"] = stairs.Height;
        return q;
      }
      var room = e as Room;
      if (room != null) {
        q["area"] = room.Area;
        return q;
      }
      Measure(e, e is FamilyInstance ? BuiltInParameter.INSTANCE_LENGTH_PARAM : BuiltInParameter.CURVE_ELEM_LENGTH, "length", q);
      Measure(e, BuiltInParameter.HOST_AREA_COMPUTED, "area", q);
      Measure(e, BuiltInParameter.HOST_VOLUME_COMPUTED, "volume", q);
      return q;
    }

    public List<string> Selection() {
      return ui.Selection.GetElementIds().Select(Text).ToList();
    }

    public bool Exists(string id) {
      Element e = doc.GetElement(Id(id));
      return e != null && !(e is ElementType);
    }

    static List<ElementId> Ids(IList<string> ids) { return ids.Select(Id).ToList(); }

    public void Move(IList<string> ids, double dx, double dy, double dz) { ElementTransformUtils.MoveElements(doc, Ids(ids), new XYZ(dx, dy, dz)); }

    public List<string> Copy(IList<string> ids, double dx, double dy, double dz) {
      return ElementTransformUtils.CopyElements(doc, Ids(ids), new XYZ(dx, dy, dz)).Select(Text).ToList();
    }

    public void Rotate(IList<string> ids, XY about, double angle) {
      ElementTransformUtils.RotateElements(doc, Ids(ids), Line.CreateBound(new XYZ(about.X, about.Y, 0), new XYZ(about.X, about.Y, 1)), angle);
    }

    public void Mirror(IList<string> ids, XY a, XY b) {
      double dx = b.X - a.X, dy = b.Y - a.Y, len = Math.Sqrt(dx * dx + dy * dy);
      Plane plane = Plane.CreateByNormalAndOrigin(new XYZ(-dy / len, dx / len, 0), new XYZ(a.X, a.Y, 0));
      ElementTransformUtils.MirrorElements(doc, Ids(ids), plane, false);
    }

    // Deleted elements wait in a project of their own, in memory, until
    // an undo copies them back (Revit's API has no undo of its own).
    static Document holding;
    static readonly Dictionary<string, List<KeyValuePair<string, ElementId>>> held = new Dictionary<string, List<KeyValuePair<string, ElementId>>>();

    public string Hold(IList<string> ids) {
      if (holding == null) holding = doc.Application.NewProjectDocument(UnitSystem.Metric);
      var copies = new List<ElementId>();
      using (var t = new Transaction(holding, "Ombix: keep for undo")) {
        t.Start();
        // One at a time, so that each copy is known by the element it keeps.
        foreach (var id in ids)
          copies.Add(ElementTransformUtils.CopyElements(doc, new List<ElementId> { Id(id) }, holding, Transform.Identity, new CopyPasteOptions()).First());
        t.Commit();
      }
      string key = "held-" + (held.Count + 1);
      held[key] = ids.Zip(copies, (id, copy) => new KeyValuePair<string, ElementId>(id, copy)).ToList();
      return key;
    }

    public Dictionary<string, string> Restore(string key) {
      List<KeyValuePair<string, ElementId>> copies;
      if (!held.TryGetValue(key, out copies)) throw Geometry("what was deleted is no longer kept for undo");
      var back = new Dictionary<string, string>();
      foreach (var c in copies)
        back[c.Key] = Text(ElementTransformUtils.CopyElements(holding, new List<ElementId> { c.Value }, doc, Transform.Identity, new CopyPasteOptions()).First());
      return back;
    }

    // --- drafting, classes, materials ----------------------------------------------------

    static Color ColorOf(string hex) {
      return new Color(Convert.ToByte(hex.Substring(1, 2), 16), Convert.ToByte(hex.Substring(3, 2), 16), Convert.ToByte(hex.Substring(5, 2), 16));
    }

    static string Hex(Color c) { return "#" + c.Red.ToString("x2") + c.Green.ToString("x2") + c.Blue.ToString("x2"); }

    Category Lines { get { return doc.Settings.Categories.get_Item(BuiltInCategory.OST_Lines); } }

    Category StyleCategory(string name) {
      CategoryNameMap subs = Lines.SubCategories;
      return subs.Contains(name) ? subs.get_Item(name) : null;
    }

    public StyleState LineStyle(string name) {
      Category c = StyleCategory(name);
      if (c == null) return null;
      var p = doc.GetElement(c.GetLinePatternId(GraphicsStyleType.Projection));
      return new StyleState { Color = Hex(c.LineColor), Pattern = p == null ? null : p.Name };
    }

    public bool SetLineStyle(string name, string color, string linetype) {
      Category c = StyleCategory(name);
      bool made = c == null;
      if (made) c = doc.Settings.Categories.NewSubcategory(Lines, name);
      if (color != null) c.LineColor = ColorOf(color);
      if (linetype != null) {
        ElementId pattern;
        if (Drawing.Solid(linetype)) {
          pattern = LinePatternElement.GetSolidPatternId();
        } else {
          string revitName = Drawing.LinePattern(linetype);
          var found = LinePatternElement.GetLinePatternElementByName(doc, revitName) ??
                      new FilteredElementCollector(doc).OfClass(typeof(LinePatternElement)).Cast<LinePatternElement>()
                          .FirstOrDefault(l => string.Equals(l.Name, revitName, StringComparison.OrdinalIgnoreCase));
          if (found == null) throw new Refusal("not_found", "the project has no line pattern named " + linetype, Protocol.Details("outcomeUnknown", false));
          pattern = found.Id;
        }
        c.SetLinePatternId(pattern, GraphicsStyleType.Projection);
      }
      return made;
    }

    public void PutLineStyle(string name, StyleState before) {
      Category c = StyleCategory(name);
      if (before == null) {
        if (c != null) doc.Delete(new List<ElementId> { c.Id });
        return;
      }
      SetLineStyle(name, before.Color, before.Pattern ?? "Continuous");
    }

    // The line style of a layer name, made when the project has none yet.
    GraphicsStyle Style(string name) {
      if (name == null) return null;
      if (StyleCategory(name) == null) SetLineStyle(name, null, null);
      return StyleCategory(name).GetGraphicsStyle(GraphicsStyleType.Projection);
    }

    // Drafting goes into the plan view of the level, else the active view.
    View DraftingView(string levelId) {
      var plan = new FilteredElementCollector(doc).OfClass(typeof(ViewPlan)).Cast<ViewPlan>()
                     .FirstOrDefault(v => v.GenLevel != null && Text(v.GenLevel.Id) == levelId);
      View view = plan ?? doc.ActiveView;
      if (view == null) throw Geometry("there is no view to draw in; open a plan view");
      return view;
    }

    void Colour(View view, ElementId id, string color) {
      if (color != null) view.SetElementOverrides(id, new OverrideGraphicSettings().SetProjectionLineColor(ColorOf(color)));
    }

    public string DrawCurves(string levelId, IList<Segment> segments, string style, string color) {
      View view = DraftingView(levelId);
      double z = LevelElevation(levelId);
      GraphicsStyle gs = Style(style);
      var ids = new List<ElementId>();
      foreach (var s in segments) {
        XYZ a = new XYZ(s.A.X, s.A.Y, z), b = new XYZ(s.B.X, s.B.Y, z);
        Curve c = s.Arc ? (Curve)Arc.Create(a, b, new XYZ(s.Mid.X, s.Mid.Y, z)) : Line.CreateBound(a, b);
        DetailCurve d = doc.Create.NewDetailCurve(view, c);
        if (gs != null) d.LineStyle = gs;
        Colour(view, d.Id, color);
        ids.Add(d.Id);
      }
      if (ids.Count == 1) return Text(ids[0]);
      // A polyline is one entity: its segments in a detail group.
      Group g = doc.Create.NewGroup(ids);
      Colour(view, g.Id, color);
      return Text(g.Id);
    }

    public string DrawCircle(string levelId, XY center, double radius, string style, string color) {
      View view = DraftingView(levelId);
      Arc circle = Arc.Create(Plane.CreateByNormalAndOrigin(XYZ.BasisZ, new XYZ(center.X, center.Y, LevelElevation(levelId))), radius, 0, 2 * Math.PI);
      DetailCurve d = doc.Create.NewDetailCurve(view, circle);
      GraphicsStyle gs = Style(style);
      if (gs != null) d.LineStyle = gs;
      Colour(view, d.Id, color);
      return Text(d.Id);
    }

    public string AddText(string levelId, XY at, string text, double height, double rotation, string align, string color) {
      View view = DraftingView(levelId);
      // A text type's size is as printed: the model height over the view's scale.
      double size = height / view.Scale;
      var types = new FilteredElementCollector(doc).OfClass(typeof(TextNoteType)).Cast<TextNoteType>().ToList();
      TextNoteType type = types.FirstOrDefault(t => Math.Abs(t.get_Parameter(BuiltInParameter.TEXT_SIZE).AsDouble() - size) < 1e-9);
      if (type == null) {
        if (types.Count == 0) throw Geometry("the project has no text type");
        string name = Json.Short(Math.Round(Units.Millimetres(size), 3)) + "mm (Ombix)";
        type = types.FirstOrDefault(t => t.Name == name) ?? (TextNoteType)types[0].Duplicate(name);
        type.get_Parameter(BuiltInParameter.TEXT_SIZE).Set(size);
      }
      var options = new TextNoteOptions(type.Id) {
        Rotation = rotation,
        HorizontalAlignment = align == "center" ? HorizontalTextAlignment.Center : align == "right" ? HorizontalTextAlignment.Right : HorizontalTextAlignment.Left,
      };
      TextNote note = TextNote.Create(doc, view.Id, new XYZ(at.X, at.Y, LevelElevation(levelId)), text, options);
      Colour(view, note.Id, color);
      return Text(note.Id);
    }

    // Drafting pattern names of other programs that Revit knows by its own.
    static readonly Dictionary<string, string> patterns = new Dictionary<string, string>(StringComparer.OrdinalIgnoreCase) {
      { "SOLID", "Solid fill" }, { "ANSI31", "Diagonal up" }, { "ANSI37", "Diagonal crosshatch" }, { "NET", "Crosshatch" }, { "AR-SAND", "Sand" },
    };

    public string AddHatch(string levelId, IList<XY> boundary, string pattern, string style, string color) {
      View view = DraftingView(levelId);
      string name;
      if (!patterns.TryGetValue(pattern, out name)) name = pattern;
      var fill = new FilteredElementCollector(doc).OfClass(typeof(FillPatternElement)).Cast<FillPatternElement>()
                     .FirstOrDefault(f => string.Equals(f.Name, name, StringComparison.OrdinalIgnoreCase));
      if (fill == null) throw new Refusal("not_found", "the project has no drafting fill pattern named " + pattern, Protocol.Details("outcomeUnknown", false));
      var types = new FilteredElementCollector(doc).OfClass(typeof(FilledRegionType)).Cast<FilledRegionType>().ToList();
      FilledRegionType type = types.FirstOrDefault(t => t.ForegroundPatternId.Equals(fill.Id));
      if (type == null) {
        if (types.Count == 0) throw Geometry("the project has no filled region type");
        type = types.FirstOrDefault(t => t.Name == fill.Name + " (Ombix)") ?? (FilledRegionType)types[0].Duplicate(fill.Name + " (Ombix)");
        type.ForegroundPatternId = fill.Id;
      }
      FilledRegion region = FilledRegion.Create(doc, type.Id, view.Id, new List<CurveLoop> { Loop(boundary, LevelElevation(levelId)) });
      GraphicsStyle gs = Style(style);
      if (gs != null) region.SetLineStyleId(gs.Id);
      Colour(view, region.Id, color);
      return Text(region.Id);
    }

    static Box PlanBox(Element e) {
      BoundingBoxXYZ b = e.get_BoundingBox(null);
      return b == null ? null : new Box { MinX = b.Min.X, MinY = b.Min.Y, MinZ = b.Min.Z, MaxX = b.Max.X, MaxY = b.Max.Y, MaxZ = b.Max.Z };
    }

    static string DraftKind(Element e) {
      var c = e as DetailCurve;
      if (c != null) {
        var arc = c.GeometryCurve as Arc;
        if (arc == null) return "line";
        return arc.GetEndPoint(0).DistanceTo(arc.GetEndPoint(1)) < 1e-9 ? "circle" : "arc";
      }
      if (e is Group) return "polyline";
      if (e is TextNote) return "text";
      if (e is FilledRegion) return "hatch";
      if (e is Dimension) return "dimension";
      return null;
    }

    public List<Entity> Drafting() {
      var all = new FilteredElementCollector(doc).WhereElementIsNotElementType().ToElements();
      var inGroups = new HashSet<long>(all.OfType<Group>().SelectMany(g => g.GetMemberIds()).Select(i => i.Value));
      var list = new List<Entity>();
      foreach (Element e in all) {
        string kind = DraftKind(e);
        if (kind == null || inGroups.Contains(e.Id.Value) || (e is Group && !((Group)e).GetMemberIds().All(m => doc.GetElement(m) is DetailCurve))) continue;
        var x = new Entity { Id = Text(e.Id), Kind = kind, Name = e is TextNote ? ((TextNote)e).Text : null, Bounds = PlanBox(e) };
        var style = e is Group ? doc.GetElement(((Group)e).GetMemberIds()[0]) as DetailCurve : e as DetailCurve;
        if (style != null && style.LineStyle != null) x.Layer = style.LineStyle.Name;
        var region = e as FilledRegion;
        if (region != null && doc.GetElement(region.GetLineStyleId()) != null) x.Layer = doc.GetElement(region.GetLineStyleId()).Name;
        list.Add(x);
      }
      return list;
    }

    // The detail curves of an element: itself, or a group's members.
    IEnumerable<DetailCurve> CurvesOf(string id) {
      Element e = doc.GetElement(Id(id));
      var g = e as Group;
      if (g != null) return g.GetMemberIds().Select(m => doc.GetElement(m)).OfType<DetailCurve>();
      var c = e as DetailCurve;
      return c == null ? Enumerable.Empty<DetailCurve>() : new[] { c };
    }

    public Dictionary<string, string> Styles(IList<string> ids) {
      var found = new Dictionary<string, string>();
      foreach (var id in ids) {
        var c = CurvesOf(id).FirstOrDefault();
        if (c != null) found[id] = c.LineStyle == null ? null : c.LineStyle.Name;
        var region = doc.GetElement(Id(id)) as FilledRegion;
        if (region != null) found[id] = doc.GetElement(region.GetLineStyleId()) == null ? null : doc.GetElement(region.GetLineStyleId()).Name;
      }
      return found;
    }

    public void SetStyles(IDictionary<string, string> styleById) {
      foreach (var kv in styleById) {
        GraphicsStyle gs = Style(kv.Value);
        if (gs == null) continue;  // no style of its own before: Revit keeps the default
        foreach (var c in CurvesOf(kv.Key)) c.LineStyle = gs;
        var region = doc.GetElement(Id(kv.Key)) as FilledRegion;
        if (region != null) region.SetLineStyleId(gs.Id);
      }
    }

    public Dictionary<string, string> Colors(IList<string> ids) {
      View view = doc.ActiveView;
      return ids.ToDictionary(id => id, id => {
        Color c = view.GetElementOverrides(Id(id)).ProjectionLineColor;
        return c == null ? null : Hex(c);
      });
    }

    public void SetColors(IDictionary<string, string> colorById) {
      View view = doc.ActiveView;
      foreach (var kv in colorById)
        view.SetElementOverrides(Id(kv.Key), kv.Value == null ? new OverrideGraphicSettings() : new OverrideGraphicSettings().SetProjectionLineColor(ColorOf(kv.Value)));
    }

    public Dictionary<string, object> ReadParameters(string id, IList<string> names) {
      Element e = doc.GetElement(Id(id));
      var values = new Dictionary<string, object>();
      foreach (var n in names) {
        Parameter p = e.LookupParameter(n);
        if (p == null) values[n] = null;
        else if (p.StorageType == StorageType.String) values[n] = p.AsString();
        else if (p.StorageType == StorageType.Double) values[n] = p.AsDouble();
        else values[n] = null;
      }
      return values;
    }

    public List<string> WriteParameters(string id, IDictionary<string, object> values) {
      Element e = doc.GetElement(Id(id));
      var written = new List<string>();
      foreach (var kv in values) {
        Parameter p = e.LookupParameter(kv.Key);
        if (p == null || p.IsReadOnly || kv.Value == null) continue;
        bool ok;
        if (p.StorageType == StorageType.String)
          ok = p.Set(kv.Value is string ? (string)kv.Value : kv.Value is bool ? ((bool)kv.Value ? "true" : "false") : Json.Short((double)kv.Value));
        else if (p.StorageType == StorageType.Double && kv.Value is double)
          ok = p.Set((double)kv.Value);
        else
          ok = false;
        if (ok) written.Add(kv.Key);
      }
      return written;
    }

    public string Material(string name, string color, double opacity) {
      Material m = new FilteredElementCollector(doc).OfClass(typeof(Material)).Cast<Material>().FirstOrDefault(x => x.Name == name);
      if (m == null) m = (Material)doc.GetElement(Autodesk.Revit.DB.Material.Create(doc, name));
      if (color != null) m.Color = ColorOf(color);
      m.Transparency = (int)Math.Round((1 - opacity) * 100);
      return Text(m.Id);
    }

    List<Face> Faces(Element e) {
      var faces = new List<Face>();
      foreach (GeometryObject g in e.get_Geometry(new Options())) {
        var solid = g as Solid;
        if (solid != null) foreach (Face f in solid.Faces) faces.Add(f);
      }
      return faces;
    }

    static bool Wanted(Face f, string which) {
      if (which == "all") return true;
      var p = f as PlanarFace;
      double nz = p == null ? 0 : p.FaceNormal.Z;
      return which == "top" ? nz > 0.5 : which == "bottom" ? nz < -0.5 : Math.Abs(nz) <= 0.5;
    }

    public Dictionary<int, string> Painted(string id) {
      Element e = doc.GetElement(Id(id));
      var faces = Faces(e);
      var painted = new Dictionary<int, string>();
      for (int i = 0; i < faces.Count; i++)
        if (doc.IsPainted(e.Id, faces[i])) painted[i] = Text(doc.GetPaintedMaterial(e.Id, faces[i]));
      return painted;
    }

    public int Paint(string id, string material, string which) {
      Element e = doc.GetElement(Id(id));
      int n = 0;
      foreach (Face f in Faces(e).Where(f => Wanted(f, which))) {
        doc.Paint(e.Id, f, Id(material));
        n++;
      }
      return n;
    }

    public void Repaint(string id, Dictionary<int, string> before) {
      Element e = doc.GetElement(Id(id));
      var faces = Faces(e);
      for (int i = 0; i < faces.Count; i++) {
        string m;
        if (before.TryGetValue(i, out m)) doc.Paint(e.Id, faces[i], Id(m));
        else if (doc.IsPainted(e.Id, faces[i])) doc.RemovePaint(e.Id, faces[i]);
      }
    }

    // --- components ---------------------------------------------------------------------

    static BuiltInCategory ComponentCategory(string kind) {
      switch (kind) {
        case "furniture": return BuiltInCategory.OST_Furniture;
        case "casework": return BuiltInCategory.OST_Casework;
        case "plumbing": return BuiltInCategory.OST_PlumbingFixtures;
        case "lighting": return BuiltInCategory.OST_LightingFixtures;
        case "planting": return BuiltInCategory.OST_Planting;
        case "equipment": return BuiltInCategory.OST_SpecialityEquipment;
        default: return BuiltInCategory.OST_GenericModel;
      }
    }

    static XYZ V(P3 p) { return new XYZ(p.X, p.Y, p.Z); }

    public string PlaceComponent(string levelId, string category, string name, string definition, IList<Part> parts) {
      var shape = new List<GeometryObject>();
      foreach (var p in parts) {
        var loop = new CurveLoop();
        if (p.Cylinder) {
          // A circle is two half arcs in a loop.
          Plane plane = Plane.CreateByNormalAndOrigin(V(p.Direction), V(p.Center));
          loop.Append(Arc.Create(plane, p.Radius, 0, Math.PI));
          loop.Append(Arc.Create(plane, p.Radius, Math.PI, 2 * Math.PI));
        } else {
          for (int i = 0; i < p.Corners.Count; i++) loop.Append(Line.CreateBound(V(p.Corners[i]), V(p.Corners[(i + 1) % p.Corners.Count])));
        }
        shape.Add(GeometryCreationUtilities.CreateExtrusionGeometry(new List<CurveLoop> { loop }, V(p.Direction), p.Length,
                                                                    new SolidOptions(Id(p.Material), ElementId.InvalidElementId)));
      }
      DirectShape ds = DirectShape.CreateElement(doc, new ElementId(ComponentCategory(category)));
      ds.ApplicationId = "Ombix Arvel";
      ds.ApplicationDataId = definition;
      ds.SetShape(shape);
      ds.Name = name;
      return Text(ds.Id);
    }

    // --- finishing ----------------------------------------------------------------------

    public string[] ProjectInfo() { return new[] { doc.ProjectInformation.Name, doc.ProjectInformation.Address }; }

    public void SetProjectInfo(string name, string address) {
      ProjectInfo info = doc.ProjectInformation;
      if (name != null) info.Name = name;
      if (address != null) info.Address = address;
    }

    sealed class Place {
      public double Latitude, Longitude, Angle;
      public string Name;
    }

    public object Location() {
      SiteLocation site = doc.SiteLocation;
      return new Place { Latitude = site.Latitude, Longitude = site.Longitude, Name = site.PlaceName,
                         Angle = doc.ActiveProjectLocation.GetProjectPosition(XYZ.Zero).Angle };
    }

    public void SetLocation(double latitude, double longitude, string place) {
      SiteLocation site = doc.SiteLocation;
      site.Latitude = latitude;
      site.Longitude = longitude;
      if (place != null) site.PlaceName = place;
    }

    public void SetNorth(double angle) {
      ProjectLocation location = doc.ActiveProjectLocation;
      ProjectPosition p = location.GetProjectPosition(XYZ.Zero);
      location.SetProjectPosition(XYZ.Zero, new ProjectPosition(p.EastWest, p.NorthSouth, p.Elevation, angle));
    }

    public void PutLocation(object before) {
      var p = (Place)before;
      SetLocation(p.Latitude, p.Longitude, p.Name);
      SetNorth(p.Angle);
    }

    public void SetLevelElevation(string id, double elevation) { LevelOf(id).Elevation = elevation; }

    public bool Millimetres(bool on) {
      Autodesk.Revit.DB.Units units = doc.GetUnits();
      bool was = units.GetFormatOptions(SpecTypeId.Length).GetUnitTypeId().TypeId == UnitTypeId.Millimeters.TypeId;
      if (on != was) {
        var set = new Autodesk.Revit.DB.Units(on ? UnitSystem.Metric : UnitSystem.Imperial);
        if (on) set.SetFormatOptions(SpecTypeId.Length, new FormatOptions(UnitTypeId.Millimeters));
        doc.SetUnits(set);
      }
      return was;
    }

    public List<string> Views(IList<string> levelIds) {
      var types = new FilteredElementCollector(doc).OfClass(typeof(ViewFamilyType)).Cast<ViewFamilyType>().ToList();
      var plan = types.FirstOrDefault(t => t.ViewFamily == ViewFamily.FloorPlan);
      var three = types.FirstOrDefault(t => t.ViewFamily == ViewFamily.ThreeDimensional);
      var made = new List<string>();
      var planned = new HashSet<string>(new FilteredElementCollector(doc).OfClass(typeof(ViewPlan)).Cast<ViewPlan>()
                                            .Where(v => v.GenLevel != null).Select(v => Text(v.GenLevel.Id)));
      if (plan != null)
        foreach (var id in levelIds.Where(i => !planned.Contains(i))) made.Add(Text(ViewPlan.Create(doc, plan.Id, Id(id)).Id));
      if (three != null) made.Add(Text(View3D.CreateIsometric(doc, three.Id).Id));
      return made;
    }

    // --- pictures of views --------------------------------------------------------------

    IEnumerable<View> Printable() {
      return new FilteredElementCollector(doc).OfClass(typeof(View)).Cast<View>().Where(v => v.CanBePrinted);
    }

    public List<string> Scenes(bool threeD) {
      return Printable().Where(v => !threeD || v is View3D).Select(v => v.Name).ToList();
    }

    public string ExportView(string name, int width, int height, string folder) {
      View view = Printable().First(v => v.Name == name);
      // Revit keeps the view's proportions: the width is asked, the height follows.
      var options = new ImageExportOptions {
        ExportRange = ExportRange.SetOfViews, ZoomType = ZoomFitType.FitToPage, FitDirection = FitDirectionType.Horizontal, PixelSize = width,
        HLRandWFViewsFileType = ImageFileType.PNG, ShadowViewsFileType = ImageFileType.PNG, FilePath = Path.Combine(folder, "scene"),
      };
      options.SetViewsAndSheets(new List<ElementId> { view.Id });
      doc.ExportImage(options);
      string path = options.FilePath + ImageExportOptions.GetFileName(doc, view.Id) + ".png";
      if (!File.Exists(path)) throw Geometry("Revit did not export the view " + name);
      return path;
    }
  }
}
