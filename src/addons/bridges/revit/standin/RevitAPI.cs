// Stand-in for Revit's RevitAPI.dll: the documented names and signatures of
// the members the Ombix add-in uses, over a small in-memory model that records
// every call and every transaction, so that the add-in can be built and run
// where Revit is not. The namespace OmbixStandIn is the tests' own window
// into it; the add-in never uses it.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Linq;

namespace OmbixStandIn {
  // One recorded API call: the member, its arguments in Revit's units, and
  // the transaction it ran in (0: none).
  public sealed class Call {
    public string Member;
    public string Args;
    public int Transaction;
  }

  public sealed class TransactionRecord {
    public int Number;
    public string Name;
    public string Status = "started";  // committed, rolled back
  }

  public static class Journal {
    static readonly object mu = new object();
    public static readonly List<Call> Calls = new List<Call>();
    public static readonly List<TransactionRecord> Transactions = new List<TransactionRecord>();
    static readonly HashSet<string> failing = new HashSet<string>();
    internal static int Open;  // the transaction in progress

    // The next call of member throws, as Revit does when it cannot do it.
    public static void FailNext(string member) { lock (mu) failing.Add(member); }

    internal static void Record(string member, string args) {
      lock (mu) {
        Calls.Add(new Call { Member = member, Args = args, Transaction = Open });
        if (failing.Remove(member))
          throw new Autodesk.Revit.Exceptions.InvalidOperationException(member + " failed (as the test asked)");
      }
    }

    internal static string F(double d) { return d.ToString("R", System.Globalization.CultureInfo.InvariantCulture); }
    internal static string P(Autodesk.Revit.DB.XYZ p) { return "(" + F(p.X) + "," + F(p.Y) + "," + F(p.Z) + ")"; }

    public static object Lock { get { return mu; } }
  }
}

namespace Autodesk.Revit.Exceptions {
  public class ApplicationException : System.ApplicationException {
    public ApplicationException(string message) : base(message) {}
  }
  public class InvalidOperationException : ApplicationException {
    public InvalidOperationException(string message) : base(message) {}
  }
  public class ArgumentException : ApplicationException {
    public ArgumentException(string message) : base(message) {}
  }
}

namespace Autodesk.Revit.ApplicationServices {
  public class ControlledApplication {
    public ControlledApplication(string versionNumber) { VersionNumber = versionNumber; }
    public string VersionNumber { get; private set; }
  }
  public class Application {
    public Application(string versionNumber) { VersionNumber = versionNumber; }
    public string VersionNumber { get; private set; }
  }
}

namespace Autodesk.Revit.DB {
  using OmbixStandIn;

  public class ElementId : IEquatable<ElementId> {
    public ElementId(long id) { Value = id; }
    public long Value { get; private set; }
    public static ElementId InvalidElementId { get { return new ElementId(-1); } }
    public bool Equals(ElementId other) { return other != null && other.Value == Value; }
    public override bool Equals(object o) { return Equals(o as ElementId); }
    public override int GetHashCode() { return Value.GetHashCode(); }
    public override string ToString() { return Value.ToString(System.Globalization.CultureInfo.InvariantCulture); }
  }

  public class XYZ {
    public XYZ(double x, double y, double z) { X = x; Y = y; Z = z; }
    public double X { get; private set; }
    public double Y { get; private set; }
    public double Z { get; private set; }
    public static XYZ BasisZ { get { return new XYZ(0, 0, 1); } }
  }

  public class UV {
    public UV(double u, double v) { U = u; V = v; }
    public double U { get; private set; }
    public double V { get; private set; }
  }

  public class Reference {
    internal Reference(string text) { Text = text; }
    internal string Text;
  }

  public class ReferenceArray : IEnumerable {
    readonly List<Reference> items = new List<Reference>();
    public void Append(Reference reference) { items.Add(reference); }
    public int Size { get { return items.Count; } }
    public IEnumerator GetEnumerator() { return items.GetEnumerator(); }
  }

  public abstract class Curve {
    internal XYZ a, b;
    public double Length { get { double dx = b.X - a.X, dy = b.Y - a.Y, dz = b.Z - a.Z; return Math.Sqrt(dx * dx + dy * dy + dz * dz); } }
    public XYZ GetEndPoint(int index) { return index == 0 ? a : b; }
    public Reference GetEndPointReference(int index) { return new Reference("end " + index); }
  }

  public class Line : Curve {
    public static Line CreateBound(XYZ endpoint1, XYZ endpoint2) {
      Journal.Record("Line.CreateBound", Journal.P(endpoint1) + " " + Journal.P(endpoint2));
      if (Math.Abs(endpoint1.X - endpoint2.X) + Math.Abs(endpoint1.Y - endpoint2.Y) + Math.Abs(endpoint1.Z - endpoint2.Z) < 1e-9)
        throw new Autodesk.Revit.Exceptions.ArgumentException("Curve length is too small for Revit's tolerance");
      return new Line { a = endpoint1, b = endpoint2 };
    }
  }

  public class Plane {
    public static Plane CreateByNormalAndOrigin(XYZ normal, XYZ origin) { return new Plane(); }
  }

  public class BoundingBoxXYZ {
    public XYZ Min { get; set; }
    public XYZ Max { get; set; }
  }

  public abstract class Location {}
  public class LocationCurve : Location {
    public Curve Curve { get; set; }
  }

  public class Category {
    internal Category(string name) { Name = name; }
    public string Name { get; private set; }
  }

  public enum BuiltInCategory { INVALID = -1, OST_Doors = -2000023, OST_Windows = -2000014, OST_Walls = -2000011 }

  public class Element {
    internal Document doc;
    internal string name = "";
    internal BoundingBoxXYZ box;
    public ElementId Id { get; internal set; }
    public virtual string Name { get { return name; } set { Journal.Record("Element.Name", value); name = value; } }
    public Category Category { get; internal set; }
    public ElementId LevelId { get; internal set; } = ElementId.InvalidElementId;
    public Location Location { get; internal set; }
    public Document Document { get { return doc; } }
    public BoundingBoxXYZ get_BoundingBox(View view) { return box; }
  }

  public class ElementType : Element {}

  public class View : Element {
    public Level GenLevel { get; internal set; }
    public bool CanBePrinted { get { return true; } }
  }

  public class Level : Element {
    public double Elevation { get; internal set; }
    // Level names are unique in a project.
    public override string Name {
      get { return name; }
      set {
        Journal.Record("Element.Name", value);
        if (doc.elements.OfType<Level>().Any(l => l != this && l.name == value))
          throw new Autodesk.Revit.Exceptions.ArgumentException("The name entered is already in use. Enter a unique name.");
        name = value;
      }
    }
    public static Level Create(Document document, double elevation) {
      Journal.Record("Level.Create", Journal.F(elevation));
      document.RequireTransaction();
      var l = new Level { Elevation = elevation, name = "Level " + (document.Count<Level>() + 1) };
      document.Add(l);
      return l;
    }
  }

  public enum WallKind { Unknown = -1, Basic = 0, Curtain = 1, Stacked = 2 }

  public class WallType : ElementType {
    public WallKind Kind { get; internal set; }
    public double Width { get; internal set; }
  }

  public class Wall : Element {
    public WallType WallType { get; internal set; }
    public double Width { get { return WallType.Width; } }
    public static Wall Create(Document document, Curve curve, ElementId wallTypeId, ElementId levelId, double height,
                              double offset, bool flip, bool structural) {
      Journal.Record("Wall.Create", Journal.P(curve.a) + " " + Journal.P(curve.b) + " type " + wallTypeId + " level " +
                     levelId + " height " + Journal.F(height) + " offset " + Journal.F(offset));
      document.RequireTransaction();
      var level = document.GetElement(levelId) as Level;
      if (level == null) throw new Autodesk.Revit.Exceptions.ArgumentException("levelId is not a level");
      if (height <= 0 || height > 30000) throw new ArgumentOutOfRangeException("height");
      var w = new Wall { WallType = (WallType)document.GetElement(wallTypeId), LevelId = levelId, Location = new LocationCurve { Curve = curve } };
      w.Category = new Category("Walls");
      w.box = new BoundingBoxXYZ { Min = new XYZ(Math.Min(curve.a.X, curve.b.X), Math.Min(curve.a.Y, curve.b.Y), level.Elevation + offset),
                                   Max = new XYZ(Math.Max(curve.a.X, curve.b.X), Math.Max(curve.a.Y, curve.b.Y), level.Elevation + offset + height) };
      document.Add(w);
      return w;
    }
  }

  public class Opening : Element {}

  public class FamilySymbol : ElementType {
    public bool IsActive { get; internal set; }
    public void Activate() { Journal.Record("FamilySymbol.Activate", Name); IsActive = true; }
  }

  public class FamilyInstance : Element {
    public FamilySymbol Symbol { get; internal set; }
    public Element Host { get; internal set; }
  }

  public abstract class CurveElement : Element {
    public Curve GeometryCurve { get; internal set; }
  }
  public class ModelCurve : CurveElement {}

  public class SketchPlane : Element {
    public static SketchPlane Create(Document document, Plane plane) {
      Journal.Record("SketchPlane.Create", "");
      document.RequireTransaction();
      var s = new SketchPlane();
      document.Add(s);
      return s;
    }
  }

  public class Dimension : Element {
    public Nullable<double> Value { get; internal set; }
    public string ValueOverride { get; set; }
  }

  public class SpatialElement : Element {
    public double Area { get; internal set; }
  }

  public class ElementSet : IEnumerable {
    public IEnumerator GetEnumerator() { yield break; }
  }

  public enum TransactionStatus { Uninitialized = 0, Started = 1, RolledBack = 2, Committed = 3, Pending = 4, Error = 5, Proceed = 6 }

  public class Transaction : IDisposable {
    readonly Document doc;
    readonly string name;
    TransactionStatus status = TransactionStatus.Uninitialized;
    TransactionRecord record;
    List<Element> before;
    public Transaction(Document document, string name) { doc = document; this.name = name; }
    public TransactionStatus Start() {
      lock (Journal.Lock) {
        if (Journal.Open != 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("a transaction is already open");
        record = new TransactionRecord { Number = Journal.Transactions.Count + 1, Name = name };
        Journal.Transactions.Add(record);
        Journal.Open = record.Number;
      }
      before = new List<Element>(doc.elements);
      status = TransactionStatus.Started;
      return status;
    }
    public TransactionStatus Commit() {
      if (status != TransactionStatus.Started) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the transaction has not been started");
      status = TransactionStatus.Committed;
      record.Status = "committed";
      Journal.Open = 0;
      return status;
    }
    public TransactionStatus RollBack() {
      if (status != TransactionStatus.Started) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the transaction has not been started");
      doc.elements.Clear();
      doc.elements.AddRange(before);
      status = TransactionStatus.RolledBack;
      record.Status = "rolled back";
      Journal.Open = 0;
      return status;
    }
    public TransactionStatus GetStatus() { return status; }
    public void Dispose() {
      // Revit rolls back a transaction that is disposed while still open.
      if (status == TransactionStatus.Started) RollBack();
    }
  }

  public class FilteredElementCollector : IEnumerable<Element> {
    IEnumerable<Element> items;
    public FilteredElementCollector(Document document) { items = document.elements.ToList(); }
    public FilteredElementCollector OfClass(Type type) { items = items.Where(e => type.IsInstanceOfType(e)).ToList(); return this; }
    public FilteredElementCollector OfCategory(BuiltInCategory category) {
      string n = category == BuiltInCategory.OST_Doors ? "Doors" : category == BuiltInCategory.OST_Windows ? "Windows" : "Walls";
      items = items.Where(e => e.Category != null && e.Category.Name == n).ToList();
      return this;
    }
    public FilteredElementCollector WhereElementIsNotElementType() { items = items.Where(e => !(e is ElementType)).ToList(); return this; }
    public IList<Element> ToElements() { return items.ToList(); }
    public Element FirstElement() { return items.FirstOrDefault(); }
    public IEnumerator<Element> GetEnumerator() { return items.GetEnumerator(); }
    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }
  }

  public class DWGExportOptions {}
  public class IFCExportOptions {}

  public class Document {
    internal readonly List<Element> elements = new List<Element>();
    long next = 1000;
    public Document(string title, string versionNumber) {
      Title = title;
      Application = new Autodesk.Revit.ApplicationServices.Application(versionNumber);
      Create = new Autodesk.Revit.Creation.Document(this);
      var view = new View { name = "Level 1" };
      Add(view);
      ActiveView = view;
      Add(new WallType { name = "Generic - 200mm", Kind = WallKind.Basic, Width = 200 / 304.8 });
      Add(new WallType { name = "Generic - 100mm", Kind = WallKind.Basic, Width = 100 / 304.8 });
      Add(new WallType { name = "Curtain Wall", Kind = WallKind.Curtain, Width = 0 });
      Add(new FamilySymbol { name = "Single-Flush 915 x 2134mm", Category = new Category("Doors") });
      Add(new FamilySymbol { name = "Fixed 915 x 1220mm", Category = new Category("Windows") });
    }
    public string Title { get; private set; }
    public string PathName { get { return ""; } }
    public Autodesk.Revit.ApplicationServices.Application Application { get; private set; }
    public Autodesk.Revit.Creation.Document Create { get; private set; }
    public View ActiveView { get; private set; }
    public Element GetElement(ElementId id) {
      Journal.Record("Document.GetElement", id == null ? "null" : id.ToString());
      return id == null ? null : elements.FirstOrDefault(e => e.Id.Equals(id));
    }
    public ICollection<ElementId> Delete(ICollection<ElementId> elementIds) {
      Journal.Record("Document.Delete", string.Join(",", elementIds.Select(i => i.ToString())));
      RequireTransaction();
      var gone = elements.Where(e => elementIds.Contains(e.Id)).ToList();
      // Hosted elements go with their host, as in Revit.
      gone.AddRange(elements.OfType<FamilyInstance>().Where(f => f.Host != null && gone.Contains(f.Host)));
      foreach (var e in gone) elements.Remove(e);
      return gone.Select(e => e.Id).Distinct().ToList();
    }
    public bool Export(string folder, string name, ICollection<ElementId> views, DWGExportOptions options) {
      Journal.Record("Document.Export(DWG)", folder + " " + name);
      System.IO.File.WriteAllText(System.IO.Path.Combine(folder, name + ".dwg"), "AC1032 stand-in drawing with " + elements.Count + " elements\n");
      return true;
    }
    public bool Export(string folder, string name, IFCExportOptions options) {
      Journal.Record("Document.Export(IFC)", folder + " " + name);
      RequireTransaction();
      System.IO.File.WriteAllText(System.IO.Path.Combine(folder, name + ".ifc"), "ISO-10303-21; stand-in model with " + elements.Count + " elements\n");
      return true;
    }
    internal void RequireTransaction() {
      if (Journal.Open == 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("Modifying is forbidden because the document has no open transaction");
    }
    internal int Count<T>() { return elements.OfType<T>().Count(); }
    internal void Add(Element e) { e.Id = new ElementId(next++); e.doc = this; elements.Add(e); }
  }
}

namespace Autodesk.Revit.DB.Structure {
  public enum StructuralType { NonStructural = 0, Beam = 1, Brace = 2, Column = 3, Footing = 4, UnknownFraming = 5 }
}

namespace Autodesk.Revit.DB.Architecture {
  public class Room : Autodesk.Revit.DB.SpatialElement {}
}

namespace Autodesk.Revit.Creation {
  using Autodesk.Revit.DB;
  using OmbixStandIn;

  public class ItemFactoryBase {
    internal Autodesk.Revit.DB.Document doc;
    public FamilyInstance NewFamilyInstance(XYZ location, FamilySymbol symbol, Element host, Level level,
                                            Autodesk.Revit.DB.Structure.StructuralType structuralType) {
      Journal.Record("ItemFactoryBase.NewFamilyInstance", Journal.P(location) + " " + symbol.Name + " host " + host.Id + " level " + level.Id);
      doc.RequireTransaction();
      if (!symbol.IsActive) throw new Autodesk.Revit.Exceptions.ArgumentException("The symbol is not active");
      var f = new FamilyInstance { Symbol = symbol, Host = host, LevelId = level.Id, Category = symbol.Category, name = symbol.Name };
      doc.Add(f);
      return f;
    }
    public ModelCurve NewModelCurve(Curve geometryCurve, SketchPlane sketchPlane) {
      Journal.Record("ItemFactoryBase.NewModelCurve", Journal.P(geometryCurve.a) + " " + Journal.P(geometryCurve.b));
      doc.RequireTransaction();
      var m = new ModelCurve { GeometryCurve = geometryCurve };
      doc.Add(m);
      return m;
    }
    public Dimension NewDimension(View view, Line line, ReferenceArray references) {
      Journal.Record("ItemFactoryBase.NewDimension", Journal.P(line.a) + " " + Journal.P(line.b) + " refs " + references.Size);
      doc.RequireTransaction();
      var d = new Dimension { Value = line.Length, Category = new Category("Dimensions") };
      doc.Add(d);
      return d;
    }
  }

  public class Document : ItemFactoryBase {
    internal Document(Autodesk.Revit.DB.Document d) { doc = d; }
    public Opening NewOpening(Wall wall, XYZ pntStart, XYZ pntEnd) {
      Journal.Record("Document.NewOpening", "wall " + wall.Id + " " + Journal.P(pntStart) + " " + Journal.P(pntEnd));
      doc.RequireTransaction();
      var o = new Opening { LevelId = wall.LevelId, Category = new Category("Rectangular Straight Wall Opening") };
      doc.Add(o);
      return o;
    }
    public Autodesk.Revit.DB.Architecture.Room NewRoom(Level level, UV point) {
      Journal.Record("Document.NewRoom", "level " + level.Id + " (" + Journal.F(point.U) + "," + Journal.F(point.V) + ")");
      doc.RequireTransaction();
      var r = new Autodesk.Revit.DB.Architecture.Room { LevelId = level.Id, Category = new Category("Rooms") };
      doc.Add(r);
      return r;
    }
  }
}

namespace Autodesk.Revit.Attributes {
  public enum TransactionMode { Manual = 1, ReadOnly = 2 }
  [AttributeUsage(AttributeTargets.Class)]
  public class TransactionAttribute : Attribute {
    public TransactionAttribute(TransactionMode mode) { Mode = mode; }
    public TransactionMode Mode { get; private set; }
  }
}
