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

namespace OmbixArvel.Revit {
  sealed class RevitModel : IModel {
    readonly Document doc;

    RevitModel(Document d) { doc = d; }

    // The model of the active project; a Refusal when none is open.
    public static RevitModel Of(UIApplication app) {
      var ui = app == null ? null : app.ActiveUIDocument;
      if (ui == null || ui.Document == null)
        throw new Refusal("app_unavailable", "no Revit project is open", Protocol.Details("outcomeUnknown", false));
      return new RevitModel(ui.Document);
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
      if (e is FamilyInstance) {
        var c = e.Category;
        return c != null && (c.Name == "Doors" || c.Name == "Windows") ? "opening" : null;
      }
      if (e is Room) return "room";
      if (e is Dimension) return "dimension";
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
  }
}
