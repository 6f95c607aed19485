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
    // A new, empty project in memory.
    public Autodesk.Revit.DB.Document NewProjectDocument(Autodesk.Revit.DB.UnitSystem unitSystem) {
      OmbixStandIn.Journal.Record("Application.NewProjectDocument", unitSystem.ToString());
      return new Autodesk.Revit.DB.Document("Project", VersionNumber);
    }
  }
}

namespace Autodesk.Revit.DB {
  using OmbixStandIn;

  public class ElementId : IEquatable<ElementId> {
    public ElementId(long id) { Value = id; }
    public ElementId(BuiltInCategory id) { Value = (long)id; }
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
    public static XYZ Zero { get { return new XYZ(0, 0, 0); } }
    public XYZ Add(XYZ o) { return new XYZ(X + o.X, Y + o.Y, Z + o.Z); }
    public XYZ Negate() { return new XYZ(-X, -Y, -Z); }
    public double DistanceTo(XYZ source) { return Math.Sqrt((X - source.X) * (X - source.X) + (Y - source.Y) * (Y - source.Y) + (Z - source.Z) * (Z - source.Z)); }
  }

  public class UV {
    public UV(double u, double v) { U = u; V = v; }
    public double U { get; private set; }
    public double V { get; private set; }
  }

  public class Color {
    public Color(byte red, byte green, byte blue) { Red = red; Green = green; Blue = blue; }
    public byte Red { get; private set; }
    public byte Green { get; private set; }
    public byte Blue { get; private set; }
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
    public virtual double Length { get { double dx = b.X - a.X, dy = b.Y - a.Y, dz = b.Z - a.Z; return Math.Sqrt(dx * dx + dy * dy + dz * dz); } }
    public XYZ GetEndPoint(int index) { return index == 0 ? a : b; }
    public Reference GetEndPointReference(int index) { return new Reference("end " + index); }
    internal abstract Curve Mapped(Func<XYZ, XYZ> f);
  }

  public class Line : Curve {
    public static Line CreateBound(XYZ endpoint1, XYZ endpoint2) {
      Journal.Record("Line.CreateBound", Journal.P(endpoint1) + " " + Journal.P(endpoint2));
      if (Math.Abs(endpoint1.X - endpoint2.X) + Math.Abs(endpoint1.Y - endpoint2.Y) + Math.Abs(endpoint1.Z - endpoint2.Z) < 1e-9)
        throw new Autodesk.Revit.Exceptions.ArgumentException("Curve length is too small for Revit's tolerance");
      return new Line { a = endpoint1, b = endpoint2 };
    }
    internal override Curve Mapped(Func<XYZ, XYZ> f) { return new Line { a = f(a), b = f(b) }; }
  }

  public class Plane {
    internal XYZ normal, origin;
    public static Plane CreateByNormalAndOrigin(XYZ normal, XYZ origin) { return new Plane { normal = normal, origin = origin }; }
  }

  public class BoundingBoxXYZ {
    public XYZ Min { get; set; }
    public XYZ Max { get; set; }
  }

  public abstract class Location {}
  public class LocationCurve : Location {
    public Curve Curve { get; set; }
  }
  public class LocationPoint : Location {
    public XYZ Point { get; set; }
    public double Rotation { get; internal set; }
  }

  public class Category {
    internal Category(string name) { Name = name; }
    internal Category(GraphicsStyle style) { Name = style.name; this.style = style; }
    internal GraphicsStyle style;  // a line style: a subcategory of Lines
    internal Document doc;         // the Lines category: where its line styles are
    public string Name { get; private set; }
    public ElementId Id { get { return style == null ? ElementId.InvalidElementId : style.Id; } }
    public Color LineColor {
      get { return style == null ? new Color(0, 0, 0) : style.color; }
      set { Journal.Record("Category.LineColor", value.Red + "," + value.Green + "," + value.Blue); Style().doc.RequireTransaction(); style.color = value; }
    }
    public CategoryNameMap SubCategories {
      get {
        var map = new CategoryNameMap();
        if (doc != null) foreach (var g in doc.elements.OfType<GraphicsStyle>()) map.items[g.name] = new Category(g);
        return map;
      }
    }
    GraphicsStyle Style() {
      if (style == null) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the category " + Name + " has no line style of its own");
      return style;
    }
    public GraphicsStyle GetGraphicsStyle(GraphicsStyleType type) { return style; }
    public ElementId GetLinePatternId(GraphicsStyleType type) { return style == null ? ElementId.InvalidElementId : style.pattern; }
    public void SetLinePatternId(ElementId linePatternId, GraphicsStyleType type) {
      Journal.Record("Category.SetLinePatternId", linePatternId.ToString());
      Style().doc.RequireTransaction();
      style.pattern = linePatternId;
    }
  }

  public class CategoryNameMap : IEnumerable {
    internal readonly Dictionary<string, Category> items = new Dictionary<string, Category>();
    public bool Contains(string key) { return items.ContainsKey(key); }
    public Category get_Item(string key) { return items[key]; }
    public int Size { get { return items.Count; } }
    public IEnumerator GetEnumerator() { return items.Values.GetEnumerator(); }
  }

  public enum GraphicsStyleType { Projection = 1, Cut = 2 }

  public class GraphicsStyle : Element {
    internal Color color = new Color(0, 0, 0);
    internal ElementId pattern = LinePatternElement.GetSolidPatternId();
    public Category GraphicsStyleCategory { get { return new Category(this); } }
  }

  public class Categories {
    readonly Document doc;
    internal Categories(Document d) { doc = d; }
    public Category get_Item(BuiltInCategory categoryId) {
      if (categoryId != BuiltInCategory.OST_Lines) return new Category(Autodesk.Revit.DB.Categories_.Name(categoryId));
      return new Category("Lines") { doc = doc };
    }
    public Category NewSubcategory(Category parentCategory, string name) {
      Journal.Record("Categories.NewSubcategory", parentCategory.Name + " " + name);
      doc.RequireTransaction();
      if (parentCategory.doc == null) throw new Autodesk.Revit.Exceptions.ArgumentException("only the Lines category takes line styles here");
      if (doc.elements.OfType<GraphicsStyle>().Any(g => g.name == name))
        throw new Autodesk.Revit.Exceptions.ArgumentException("The name " + name + " is already in use");
      var g2 = new GraphicsStyle { name = name };
      doc.Add(g2);
      return new Category(g2);
    }
  }

  public class Settings {
    internal Settings(Document d) { Categories = new Categories(d); }
    public Categories Categories { get; private set; }
  }

  public class LinePatternElement : Element {
    public static ElementId GetSolidPatternId() { return new ElementId(-3000010); }
    public static LinePatternElement GetLinePatternElementByName(Document document, string name) {
      return document.elements.OfType<LinePatternElement>().FirstOrDefault(l => l.name == name);
    }
  }

  public enum FillPatternTarget { Drafting = 0, Model = 1 }

  public class FillPatternElement : Element {
    public static FillPatternElement GetFillPatternElementByName(Document document, FillPatternTarget target, string name) {
      return document.elements.OfType<FillPatternElement>().FirstOrDefault(f => f.name == name);
    }
  }


  public enum BuiltInCategory {
    INVALID = -1, OST_Doors = -2000023, OST_Windows = -2000014, OST_Walls = -2000011, OST_Floors = -2000032, OST_Roofs = -2000035,
    OST_Stairs = -2000120, OST_StructuralColumns = -2001330, OST_StructuralFraming = -2001320, OST_StructuralFoundation = -2001300,
    OST_Lines = -2000051, OST_GenericModel = -2000151, OST_Furniture = -2000080, OST_Casework = -2001000, OST_PlumbingFixtures = -2001160,
    OST_LightingFixtures = -2001120, OST_SpecialityEquipment = -2001350, OST_Planting = -2001360, OST_Entourage = -2001370,
  }

  public enum BuiltInParameter {
    INVALID = -1, HOST_AREA_COMPUTED = -1002, HOST_VOLUME_COMPUTED = -1003, CURVE_ELEM_LENGTH = -1004, INSTANCE_LENGTH_PARAM = -1005,
    FLOOR_HEIGHTABOVELEVEL_PARAM = -1006, ROOF_LEVEL_OFFSET_PARAM = -1007, FAMILY_BASE_LEVEL_OFFSET_PARAM = -1008,
    FAMILY_TOP_LEVEL_PARAM = -1009, FAMILY_TOP_LEVEL_OFFSET_PARAM = -1010, WALL_USER_HEIGHT_PARAM = -1011,
    TEXT_SIZE = -1016, STAIRS_BASE_OFFSET = -1012, STAIRS_TOP_LEVEL_PARAM = -1013, STAIRS_TOP_OFFSET = -1014, ALL_MODEL_INSTANCE_COMMENTS = -1015,
  }

  public enum UnitSystem { Imperial = 0, Metric = 1 }

  public enum StorageType { None = 0, Integer = 1, Double = 2, String = 3, ElementId = 4 }

  // A parameter of an element: a stored value, or one that Revit computes
  // from the element's geometry (read-only).
  public class Parameter {
    internal Element owner;
    internal string name;
    internal Func<Element, double> computed;
    internal double number;
    internal string text;
    internal ElementId id;
    public StorageType StorageType { get; internal set; }
    public bool IsReadOnly { get { return computed != null; } }
    public string Name { get { return name; } }
    public double AsDouble() { return computed != null ? computed(owner) : number; }
    public string AsString() { return text; }
    public ElementId AsElementId() { return id; }
    void Change(string value) {
      Journal.Record("Parameter.Set", name + " " + value);
      owner.doc.RequireTransaction();
      if (IsReadOnly) throw new Autodesk.Revit.Exceptions.InvalidOperationException("The parameter " + name + " is read-only");
    }
    public bool Set(double value) {
      Change(Journal.F(value));
      if (StorageType != StorageType.Double) return false;
      number = value;
      return true;
    }
    public bool Set(string value) {
      Change(value);
      if (StorageType != StorageType.String) return false;
      text = value;
      return true;
    }
    public bool Set(ElementId value) {
      Change(value.ToString());
      if (StorageType != StorageType.ElementId) return false;
      id = value;
      return true;
    }
    internal Parameter Copy(Element to) { var p = (Parameter)MemberwiseClone(); p.owner = to; return p; }
  }

  public class Element {
    internal Document doc;
    internal string name = "";
    internal BoundingBoxXYZ box;
    internal Dictionary<string, Parameter> parameters = new Dictionary<string, Parameter>();
    internal ElementId materialId = ElementId.InvalidElementId;
    public ElementId Id { get; internal set; }
    public virtual string Name { get { return name; } set { Journal.Record("Element.Name", value); name = value; } }
    public Category Category { get; internal set; }
    public ElementId LevelId { get; internal set; } = ElementId.InvalidElementId;
    public ElementId OwnerViewId { get; internal set; } = ElementId.InvalidElementId;
    public Location Location { get; internal set; }
    internal Dictionary<string, ElementId> painted = new Dictionary<string, ElementId>();  // face key -> material
    // The element's solid: its prism's faces, each known by a key.
    public GeometryElement get_Geometry(Options options) {
      var s = Shape();
      var g = new GeometryElement();
      if (s == null) return g;
      var solid = new Solid { Volume = Prism.Area(s.Outline) * (s.Top - s.Bottom) };
      solid.faces.Add(new PlanarFace { key = "top", FaceNormal = new XYZ(0, 0, 1), Area = Prism.Area(s.Outline) });
      solid.faces.Add(new PlanarFace { key = "bottom", FaceNormal = new XYZ(0, 0, -1), Area = Prism.Area(s.Outline) });
      for (int i = 0; i < s.Outline.Count; i++) {
        XYZ a = s.Outline[i], b = s.Outline[(i + 1) % s.Outline.Count];
        double dx = b.X - a.X, dy = b.Y - a.Y, len = Math.Sqrt(dx * dx + dy * dy);
        if (len < 1e-12) continue;
        solid.faces.Add(new PlanarFace { key = "side " + i, FaceNormal = new XYZ(dy / len, -dx / len, 0), Area = len * (s.Top - s.Bottom) });
      }
      g.items.Add(solid);
      return g;
    }
    public Document Document { get { return doc; } }
    public BoundingBoxXYZ get_BoundingBox(View view) {
      var s = Shape();
      if (s == null) return box;
      return new BoundingBoxXYZ { Min = new XYZ(s.Outline.Min(p => p.X), s.Outline.Min(p => p.Y), s.Bottom),
                                  Max = new XYZ(s.Outline.Max(p => p.X), s.Outline.Max(p => p.Y), s.Top) };
    }
    public Parameter LookupParameter(string name) {
      Parameter p;
      return parameters.TryGetValue(name, out p) ? p : null;
    }
    public Parameter get_Parameter(BuiltInParameter parameterId) { return LookupParameter(Builtin.Name(parameterId)); }

    // The stand-in's geometry: what the element occupies, in feet.
    internal virtual Prism Shape() { return null; }
    // Moves every point of the element through f; turn is the rotation it makes.
    internal virtual void Map(Func<XYZ, XYZ> f, double turn) {
      var lc = Location as LocationCurve;
      if (lc != null) Location = new LocationCurve { Curve = lc.Curve.Mapped(f) };
      var lp = Location as LocationPoint;
      if (lp != null) Location = new LocationPoint { Point = f(lp.Point), Rotation = lp.Rotation + turn };
    }
    internal Parameter Stored(string n, double v) { return Put(new Parameter { name = n, number = v, StorageType = StorageType.Double }); }
    internal Parameter StoredText(string n, string v) { return Put(new Parameter { name = n, text = v, StorageType = StorageType.String }); }
    internal Parameter StoredId(string n, ElementId v) { return Put(new Parameter { name = n, id = v, StorageType = StorageType.ElementId }); }
    internal Parameter Computed(string n, Func<Element, double> f) { return Put(new Parameter { name = n, computed = f, StorageType = StorageType.Double }); }
    Parameter Put(Parameter p) { p.owner = this; parameters[p.name] = p; return p; }
    internal double Num(string n) { var p = LookupParameter(n); return p == null ? 0 : p.AsDouble(); }
    internal double LevelElevation { get { var l = doc.Find(LevelId) as Level; return l == null ? 0 : l.Elevation; } }

    // A deep copy, for transaction snapshots and copies.
    internal virtual Element Clone() {
      var e = (Element)MemberwiseClone();
      e.parameters = parameters.ToDictionary(kv => kv.Key, kv => kv.Value.Copy(e));
      e.painted = new Dictionary<string, ElementId>(painted);
      return e;
    }

    // Comments and the IFC class, which every model element carries.
    internal void ModelParameters() {
      StoredText("Comments", "");
      StoredText("IfcExportAs", "");
    }
  }

  // An outline in plan extruded from Bottom to Top, in feet.
  internal sealed class Prism {
    public List<XYZ> Outline;
    public double Bottom, Top;
    public static double Area(IList<XYZ> p) {
      double twice = 0;
      for (int i = 0; i < p.Count; i++) twice += p[i].X * p[(i + 1) % p.Count].Y - p[(i + 1) % p.Count].X * p[i].Y;
      return Math.Abs(twice) / 2;
    }
    // A rectangle of width w around the segment a-b (plan).
    public static List<XYZ> Band(XYZ a, XYZ b, double w) {
      double dx = b.X - a.X, dy = b.Y - a.Y, len = Math.Sqrt(dx * dx + dy * dy);
      double nx = -dy / len * w / 2, ny = dx / len * w / 2;
      return new List<XYZ> { new XYZ(a.X + nx, a.Y + ny, 0), new XYZ(b.X + nx, b.Y + ny, 0), new XYZ(b.X - nx, b.Y - ny, 0), new XYZ(a.X - nx, a.Y - ny, 0) };
    }
  }

  internal static class Builtin {
    public static string Name(BuiltInParameter p) {
      switch (p) {
        case BuiltInParameter.HOST_AREA_COMPUTED: return "Area";
        case BuiltInParameter.HOST_VOLUME_COMPUTED: return "Volume";
        case BuiltInParameter.CURVE_ELEM_LENGTH: return "Length";
        case BuiltInParameter.INSTANCE_LENGTH_PARAM: return "Length";
        case BuiltInParameter.FLOOR_HEIGHTABOVELEVEL_PARAM: return "Height Offset From Level";
        case BuiltInParameter.ROOF_LEVEL_OFFSET_PARAM: return "Base Offset From Level";
        case BuiltInParameter.FAMILY_BASE_LEVEL_OFFSET_PARAM: return "Base Offset";
        case BuiltInParameter.FAMILY_TOP_LEVEL_PARAM: return "Top Level";
        case BuiltInParameter.FAMILY_TOP_LEVEL_OFFSET_PARAM: return "Top Offset";
        case BuiltInParameter.WALL_USER_HEIGHT_PARAM: return "Unconnected Height";
        case BuiltInParameter.STAIRS_BASE_OFFSET: return "Base Offset";
        case BuiltInParameter.TEXT_SIZE: return "Text Size";
        case BuiltInParameter.STAIRS_TOP_LEVEL_PARAM: return "Top Level";
        case BuiltInParameter.STAIRS_TOP_OFFSET: return "Top Offset";
        case BuiltInParameter.ALL_MODEL_INSTANCE_COMMENTS: return "Comments";
        default: return p.ToString();
      }
    }
  }

  public class ElementType : Element {
    // A copy of this type under a new name, unique among the types.
    public ElementType Duplicate(string name) {
      Journal.Record("ElementType.Duplicate", name);
      doc.RequireTransaction();
      if (doc.elements.OfType<ElementType>().Any(t => t.name == name))
        throw new Autodesk.Revit.Exceptions.ArgumentException("The name " + name + " is already in use");
      var copy = (ElementType)Clone();
      copy.name = name;
      doc.Add(copy);
      return copy;
    }
  }

  public class CompoundStructure {
    internal List<double> widths = new List<double>();
    internal int core;
    public double GetWidth() { return widths.Sum(); }
    public double GetLayerWidth(int layerIdx) { return widths[layerIdx]; }
    public void SetLayerWidth(int layerIdx, double width) {
      if (width <= 0) throw new Autodesk.Revit.Exceptions.ArgumentException("The width must be positive");
      widths[layerIdx] = width;
    }
    public int GetFirstCoreLayerIndex() { return core; }
    internal CompoundStructure Copy() { return new CompoundStructure { widths = new List<double>(widths), core = core }; }
  }

  public abstract class HostObjAttributes : ElementType {
    internal CompoundStructure structure = new CompoundStructure();
    public CompoundStructure GetCompoundStructure() { return structure.Copy(); }
    public void SetCompoundStructure(CompoundStructure structure) {
      Journal.Record("HostObjAttributes.SetCompoundStructure", Journal.F(structure.GetWidth()));
      doc.RequireTransaction();
      this.structure = structure.Copy();
    }
    internal override Element Clone() { var t = (HostObjAttributes)base.Clone(); t.structure = structure.Copy(); return t; }
  }

  public class View : Element {
    public Level GenLevel { get; internal set; }
    public bool CanBePrinted { get { return true; } }
    public int Scale { get; internal set; } = 100;
    internal Dictionary<long, Color> lineColors = new Dictionary<long, Color>();
    public void SetElementOverrides(ElementId elementId, OverrideGraphicSettings overrideGraphicSettings) {
      Journal.Record("View.SetElementOverrides", elementId.ToString());
      doc.RequireTransaction();
      if (overrideGraphicSettings.color != null) lineColors[elementId.Value] = overrideGraphicSettings.color;
      else lineColors.Remove(elementId.Value);
    }
    public OverrideGraphicSettings GetElementOverrides(ElementId elementId) {
      Color c;
      return lineColors.TryGetValue(elementId.Value, out c) ? new OverrideGraphicSettings().SetProjectionLineColor(c) : new OverrideGraphicSettings();
    }
    internal override Element Clone() { var v = (View)base.Clone(); v.lineColors = new Dictionary<long, Color>(lineColors); return v; }
  }

  public class ViewPlan : View {
    public static ViewPlan Create(Document document, ElementId viewFamilyTypeId, ElementId levelId) {
      Journal.Record("ViewPlan.Create", viewFamilyTypeId + " " + levelId);
      document.RequireTransaction();
      var t = document.Find(viewFamilyTypeId) as ViewFamilyType;
      var l = document.Find(levelId) as Level;
      if (t == null || t.ViewFamily != ViewFamily.FloorPlan || l == null) throw new Autodesk.Revit.Exceptions.ArgumentException("not a floor plan type and a level");
      var v = new ViewPlan { GenLevel = l, name = l.name };
      document.Add(v);
      return v;
    }
  }

  public class View3D : View {
    public static View3D CreateIsometric(Document document, ElementId viewFamilyTypeId) {
      Journal.Record("View3D.CreateIsometric", viewFamilyTypeId.ToString());
      document.RequireTransaction();
      var t = document.Find(viewFamilyTypeId) as ViewFamilyType;
      if (t == null || t.ViewFamily != ViewFamily.ThreeDimensional) throw new Autodesk.Revit.Exceptions.ArgumentException("not a 3D view type");
      var v = new View3D { name = "{3D} " + (document.elements.OfType<View3D>().Count() + 1) };
      document.Add(v);
      return v;
    }
  }

  public enum ViewFamily { Invalid = 0, FloorPlan = 1, ThreeDimensional = 2 }

  public class ViewFamilyType : ElementType {
    public ViewFamily ViewFamily { get; internal set; }
  }

  public class SiteLocation : Element {
    internal double latitude, longitude;
    internal string place = "";
    public double Latitude { get { return latitude; } set { Journal.Record("SiteLocation.Latitude", Journal.F(value)); doc.RequireTransaction(); latitude = value; } }
    public double Longitude { get { return longitude; } set { Journal.Record("SiteLocation.Longitude", Journal.F(value)); doc.RequireTransaction(); longitude = value; } }
    public string PlaceName { get { return place; } set { Journal.Record("SiteLocation.PlaceName", value); doc.RequireTransaction(); place = value; } }
  }

  public class ProjectPosition {
    public ProjectPosition(double eastWest, double northSouth, double elevation, double angle) {
      EastWest = eastWest; NorthSouth = northSouth; Elevation = elevation; Angle = angle;
    }
    public double EastWest { get; set; }
    public double NorthSouth { get; set; }
    public double Elevation { get; set; }
    public double Angle { get; set; }
  }

  public class ProjectLocation : Element {
    internal double angle;
    public ProjectPosition GetProjectPosition(XYZ point) { return new ProjectPosition(0, 0, 0, angle); }
    public void SetProjectPosition(XYZ point, ProjectPosition position) {
      Journal.Record("ProjectLocation.SetProjectPosition", Journal.F(position.Angle));
      doc.RequireTransaction();
      angle = position.Angle;
    }
  }

  public class ProjectInfo : Element {
    internal string address = "";
    internal string lengthUnit = "feet and inches";
    public override string Name { get { return name; } set { Journal.Record("ProjectInfo.Name", value); doc.RequireTransaction(); name = value; } }
    public string Address { get { return address; } set { Journal.Record("ProjectInfo.Address", value); doc.RequireTransaction(); address = value; } }
  }

  public class ForgeTypeId {
    public ForgeTypeId(string typeId) { TypeId = typeId; }
    public string TypeId { get; private set; }
  }
  public static class SpecTypeId { public static ForgeTypeId Length { get { return new ForgeTypeId("autodesk.spec.aec:length-2.0.0"); } } }
  public static class UnitTypeId {
    public static ForgeTypeId Millimeters { get { return new ForgeTypeId("autodesk.unit.unit:millimeters-1.0.1"); } }
  }
  public class FormatOptions {
    public FormatOptions(ForgeTypeId unitTypeId) { Unit = unitTypeId; }
    public ForgeTypeId Unit { get; private set; }
    public ForgeTypeId GetUnitTypeId() { return Unit; }
  }
  public class Units {
    internal Dictionary<string, FormatOptions> options = new Dictionary<string, FormatOptions>();
    public Units(UnitSystem unitSystem) {}
    public void SetFormatOptions(ForgeTypeId specTypeId, FormatOptions options) { this.options[specTypeId.TypeId] = options; }
    public FormatOptions GetFormatOptions(ForgeTypeId specTypeId) {
      FormatOptions o;
      return options.TryGetValue(specTypeId.TypeId, out o) ? o : new FormatOptions(new ForgeTypeId("autodesk.unit.unit:feetFractionalInches-1.0.0"));
    }
  }

  public class OverrideGraphicSettings {
    internal Color color;
    public OverrideGraphicSettings SetProjectionLineColor(Color color) { this.color = color; return this; }
    public Color ProjectionLineColor { get { return color; } }
  }

  public class Level : Element {
    internal double elevation;
    public double Elevation {
      get { return elevation; }
      set { Journal.Record("Level.Elevation", Journal.F(value)); doc.RequireTransaction(); elevation = value; }
    }
    // Level names are unique in a project.
    public override string Name {
      get { return name; }
      set {
        Journal.Record("Element.Name", value);
        if (doc.elements.OfType<Level>().Any(l => l.Id.Value != Id.Value && l.name == value))
          throw new Autodesk.Revit.Exceptions.ArgumentException("The name entered is already in use. Enter a unique name.");
        name = value;
      }
    }
    public static Level Create(Document document, double elevation) {
      Journal.Record("Level.Create", Journal.F(elevation));
      document.RequireTransaction();
      var l = new Level { elevation = elevation, name = "Level " + (document.Count<Level>() + 1) };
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
    internal ElementId typeId;
    public WallType WallType { get { return (WallType)doc.Find(typeId); } }
    public double Width { get { return WallType.Width; } }
    public static Wall Create(Document document, Curve curve, ElementId wallTypeId, ElementId levelId, double height,
                              double offset, bool flip, bool structural) {
      Journal.Record("Wall.Create", Journal.P(curve.a) + " " + Journal.P(curve.b) + " type " + wallTypeId + " level " +
                     levelId + " height " + Journal.F(height) + " offset " + Journal.F(offset));
      document.RequireTransaction();
      var level = document.GetElement(levelId) as Level;
      if (level == null) throw new Autodesk.Revit.Exceptions.ArgumentException("levelId is not a level");
      if (height <= 0 || height > 30000) throw new ArgumentOutOfRangeException("height");
      var w = new Wall { typeId = wallTypeId, LevelId = levelId, Location = new LocationCurve { Curve = curve } };
      w.Category = new Category("Walls");
      document.Add(w);
      w.Stored("Unconnected Height", height);
      w.Stored("Base Offset", offset);
      w.Computed("Length", e => ((LocationCurve)e.Location).Curve.Length);
      // Revit's wall area is one face, less the openings cut into it.
      w.Computed("Area", e => ((LocationCurve)e.Location).Curve.Length * e.Num("Unconnected Height") -
                              e.doc.elements.OfType<Opening>().Where(o => o.hostId.Equals(e.Id)).Sum(o => o.cut));
      w.Computed("Volume", e => e.Num("Area") * ((Wall)e).Width);
      w.ModelParameters();
      return w;
    }
    internal override Prism Shape() {
      var c = ((LocationCurve)Location).Curve;
      double z = LevelElevation + Num("Base Offset");
      return new Prism { Outline = Prism.Band(c.a, c.b, Width), Bottom = z, Top = z + Num("Unconnected Height") };
    }
  }

  public class Opening : Element {
    internal ElementId hostId = ElementId.InvalidElementId;
    internal double cut;  // the area it takes out of its wall
  }

  public class FamilySymbol : ElementType {
    public bool IsActive { get; internal set; }
    public void Activate() { Journal.Record("FamilySymbol.Activate", Name); IsActive = true; }
  }

  public class FamilyInstance : Element {
    internal ElementId symbolId, hostId = ElementId.InvalidElementId;
    public FamilySymbol Symbol { get { return (FamilySymbol)doc.Find(symbolId); } }
    public Element Host { get { return doc.Find(hostId); } }
    public Autodesk.Revit.DB.Structure.StructuralType StructuralType { get; internal set; }
    internal override Prism Shape() {
      var s = Symbol;
      double b = s.Num("b"), h = s.Num("h");
      if (StructuralType == Autodesk.Revit.DB.Structure.StructuralType.Column) {
        var lp = (LocationPoint)Location;
        double c = Math.Cos(lp.Rotation), n = Math.Sin(lp.Rotation);
        var corners = new[] { new[] { -b / 2, -h / 2 }, new[] { b / 2, -h / 2 }, new[] { b / 2, h / 2 }, new[] { -b / 2, h / 2 } }
                          .Select(q => new XYZ(lp.Point.X + q[0] * c - q[1] * n, lp.Point.Y + q[0] * n + q[1] * c, 0)).ToList();
        double bottom = LevelElevation + Num("Base Offset");
        var top = doc.Find(LookupParameter("Top Level").AsElementId()) as Level;
        return new Prism { Outline = corners, Bottom = bottom, Top = (top == null ? LevelElevation : top.Elevation) + Num("Top Offset") };
      }
      if (StructuralType == Autodesk.Revit.DB.Structure.StructuralType.Beam) {
        var c = ((LocationCurve)Location).Curve;
        // A beam hangs below its line: the line is its top.
        return new Prism { Outline = Prism.Band(c.a, c.b, b), Bottom = c.a.Z - h, Top = c.a.Z };
      }
      return null;
    }
  }

  public abstract class CurveElement : Element {
    public Curve GeometryCurve { get; internal set; }
    internal override void Map(Func<XYZ, XYZ> f, double turn) { GeometryCurve = GeometryCurve.Mapped(f); }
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

  public class CurveLoop : IEnumerable<Curve> {
    internal readonly List<Curve> curves = new List<Curve>();
    public void Append(Curve curve) {
      if (curves.Count > 0) {
        XYZ end = curves[curves.Count - 1].b;
        if (Math.Abs(end.X - curve.a.X) + Math.Abs(end.Y - curve.a.Y) + Math.Abs(end.Z - curve.a.Z) > 1e-9)
          throw new Autodesk.Revit.Exceptions.ArgumentException("The added curve is not contiguous with the existing curves");
      }
      curves.Add(curve);
    }
    public bool IsOpen() {
      if (curves.Count == 0) return true;
      XYZ a = curves[0].a, b = curves[curves.Count - 1].b;
      return Math.Abs(a.X - b.X) + Math.Abs(a.Y - b.Y) + Math.Abs(a.Z - b.Z) > 1e-9;
    }
    public IEnumerator<Curve> GetEnumerator() { return curves.GetEnumerator(); }
    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }
  }

  public class CurveArray : IEnumerable {
    internal readonly List<Curve> items = new List<Curve>();
    public void Append(Curve curve) { items.Add(curve); }
    public int Size { get { return items.Count; } }
    public IEnumerator GetEnumerator() { return items.GetEnumerator(); }
  }

  public class ModelCurveArray : IEnumerable {
    internal readonly List<ModelCurve> items = new List<ModelCurve>();
    public int Size { get { return items.Count; } }
    public ModelCurve get_Item(int index) { return items[index]; }
    public IEnumerator GetEnumerator() { return items.GetEnumerator(); }
  }

  // --- floors, roofs ---------------------------------------------------------------------

  public class FloorType : HostObjAttributes {
    public bool IsFoundationSlab { get; internal set; }
  }

  public class Floor : Element {
    internal ElementId typeId;
    internal List<XYZ> outline;
    public FloorType FloorType { get { return (FloorType)doc.Find(typeId); } }

    public static Floor Create(Document document, IList<CurveLoop> profile, ElementId floorTypeId, ElementId levelId) {
      return Create(document, profile, floorTypeId, levelId, false, null, 0);
    }
    public static Floor Create(Document document, IList<CurveLoop> profile, ElementId floorTypeId, ElementId levelId, bool isStructural,
                               Curve slopeArrow, double slope) {
      Journal.Record("Floor.Create", string.Join(" ", profile.SelectMany(l => l).Select(c => Journal.P(c.a))) + " type " + floorTypeId +
                     " level " + levelId + (isStructural ? " structural" : ""));
      document.RequireTransaction();
      if (!(document.GetElement(levelId) is Level)) throw new Autodesk.Revit.Exceptions.ArgumentException("levelId is not a level");
      var type = document.GetElement(floorTypeId) as FloorType;
      if (type == null) throw new Autodesk.Revit.Exceptions.ArgumentException("floorTypeId is not a floor type");
      if (profile.Count == 0 || profile.Any(l => l.IsOpen()))
        throw new Autodesk.Revit.Exceptions.ArgumentException("The input curve loops cannot compose a valid boundary");
      var f = new Floor { typeId = floorTypeId, LevelId = levelId, outline = profile[0].Select(c => c.a).ToList() };
      f.Category = new Category(type.IsFoundationSlab ? "Structural Foundations" : "Floors");
      document.Add(f);
      f.Stored("Height Offset From Level", 0);
      f.Computed("Area", e => Prism.Area(((Floor)e).outline));
      f.Computed("Volume", e => e.Num("Area") * ((Floor)e).FloorType.structure.GetWidth());
      f.ModelParameters();
      return f;
    }
    internal override Prism Shape() {
      double top = LevelElevation + Num("Height Offset From Level");
      return new Prism { Outline = outline, Bottom = top - FloorType.structure.GetWidth(), Top = top };
    }
    internal override void Map(Func<XYZ, XYZ> f, double turn) { outline = outline.Select(f).ToList(); }
    internal override Element Clone() { var c = (Floor)base.Clone(); c.outline = new List<XYZ>(outline); return c; }
  }

  public class RoofType : HostObjAttributes {}

  public abstract class RoofBase : Element {
    internal ElementId typeId;
    public RoofType RoofType { get { return (RoofType)doc.Find(typeId); } }
  }

  public class FootPrintRoof : RoofBase {
    internal ModelCurveArray edges = new ModelCurveArray();
    internal Dictionary<long, bool> defines = new Dictionary<long, bool>();
    internal Dictionary<long, double> slopes = new Dictionary<long, double>();

    public bool get_DefinesSlope(ModelCurve pCurve) { bool v; return defines.TryGetValue(pCurve.Id.Value, out v) && v; }
    public void set_DefinesSlope(ModelCurve pCurve, bool value) {
      Journal.Record("FootPrintRoof.DefinesSlope", pCurve.Id + " " + value);
      doc.RequireTransaction();
      defines[pCurve.Id.Value] = value;
    }
    public double get_SlopeAngle(ModelCurve pCurve) { double v; return slopes.TryGetValue(pCurve.Id.Value, out v) ? v : 0; }
    public void set_SlopeAngle(ModelCurve pCurve, double value) {
      Journal.Record("FootPrintRoof.SlopeAngle", pCurve.Id + " " + Journal.F(value));
      doc.RequireTransaction();
      slopes[pCurve.Id.Value] = value;
    }

    List<XYZ> Outline { get { return edges.items.Select(m => m.GeometryCurve.a).ToList(); } }
    IEnumerable<ModelCurve> Sloped { get { return edges.items.Where(m => get_DefinesSlope(m) && get_SlopeAngle(m) > 0); } }

    internal void Quantities() {
      // Every slope of a stand-in roof is the same: its surface is the
      // footprint divided by the cosine of that slope.
      Computed("Area", e => {
        var r = (FootPrintRoof)e;
        double s = r.Sloped.Select(m => r.get_SlopeAngle(m)).DefaultIfEmpty(0).Max();
        return Prism.Area(r.Outline) * Math.Sqrt(1 + s * s);
      });
      Computed("Volume", e => e.Num("Area") * ((RoofBase)e).RoofType.structure.GetWidth());
    }

    internal override Prism Shape() {
      var pts = Outline;
      double z = LevelElevation + Num("Base Offset From Level");
      // The rise: each sloped edge climbs across the footprint to where it
      // meets the slope facing it (half way) or, alone, to the far side.
      double rise = 0;
      var sloped = Sloped.ToList();
      if (sloped.Count > 0) {
        double s = sloped.Max(m => get_SlopeAngle(m));
        double span = sloped.Min(m => pts.Max(p => Distance(p, m.GeometryCurve)));
        rise = s * (sloped.Count > 1 ? span / 2 : span);
      }
      return new Prism { Outline = pts, Bottom = z, Top = z + RoofType.structure.GetWidth() + rise };
    }

    static double Distance(XYZ p, Curve c) {
      double dx = c.b.X - c.a.X, dy = c.b.Y - c.a.Y, len = Math.Sqrt(dx * dx + dy * dy);
      return Math.Abs((p.X - c.a.X) * dy - (p.Y - c.a.Y) * dx) / len;
    }
    internal override void Map(Func<XYZ, XYZ> f, double turn) {
      foreach (var m in edges.items) m.Map(f, turn);
    }
    internal override Element Clone() {
      var c = (FootPrintRoof)base.Clone();
      c.edges = new ModelCurveArray();
      c.edges.items.AddRange(edges.items.Select(m => (ModelCurve)m.Clone()));
      c.defines = new Dictionary<long, bool>(defines);
      c.slopes = new Dictionary<long, double>(slopes);
      return c;
    }
  }

  // --- stairs and railings -------------------------------------------------------------

  public interface IFailuresPreprocessor {
    FailureProcessingResult PreprocessFailures(FailuresAccessor failuresAccessor);
  }
  public enum FailureProcessingResult { Continue = 0, ProceedWithRollBack = 1, ProceedWithCommit = 2, WaitForUserInput = 3 }
  public class FailuresAccessor {}

  public class StairsEditScope : IDisposable {
    readonly Document doc;
    readonly string name;
    ElementId stairs;
    bool open;
    public StairsEditScope(Document document, string transactionName) { doc = document; name = transactionName; }
    public ElementId Start(ElementId baseLevelId, ElementId topLevelId) {
      Journal.Record("StairsEditScope.Start", baseLevelId + " " + topLevelId);
      if (doc.open != 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the document is currently modifiable");
      var b = doc.GetElement(baseLevelId) as Level;
      var t = doc.GetElement(topLevelId) as Level;
      if (b == null || t == null) throw new Autodesk.Revit.Exceptions.ArgumentException("It is not a Level's id.");
      if (t.Elevation <= b.Elevation) throw new Autodesk.Revit.Exceptions.ArgumentException("Top level should be higher than base level.");
      var s = new Autodesk.Revit.DB.Architecture.Stairs { LevelId = baseLevelId, Category = new Category("Stairs") };
      doc.Add(s);
      s.ModelParameters();
      s.Stored("Base Offset", 0);
      s.StoredId("Top Level", topLevelId);
      s.Stored("Top Offset", 0);
      s.DesiredRisersNumber = (int)Math.Ceiling((t.Elevation - b.Elevation) / (7.0 / 12));
      stairs = s.Id;
      open = true;
      return stairs;
    }
    public ElementId Commit(IFailuresPreprocessor failuresPreprocessor) {
      Journal.Record("StairsEditScope.Commit", name);
      if (!open) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the stairs edit scope is not active");
      if (doc.open != 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("a transaction is still open");
      open = false;
      return stairs;
    }
    public bool IsActive { get { return open; } }
    public void Dispose() {
      // Left without Commit: the stairs it made are gone again.
      if (open) {
        open = false;
        doc.elements.RemoveAll(e => e.Id.Equals(stairs) || (e is Autodesk.Revit.DB.Architecture.StairsComponent &&
                                                          ((Autodesk.Revit.DB.Architecture.StairsComponent)e).stairsId.Equals(stairs)));
      }
    }
  }

  public class RailingType : ElementType {
    public double TopRailHeight { get; set; }
  }

  // --- geometry, materials -------------------------------------------------------------

  public class Options {}
  public abstract class GeometryObject {}
  public class GeometryElement : GeometryObject, IEnumerable<GeometryObject> {
    internal readonly List<GeometryObject> items = new List<GeometryObject>();
    public IEnumerator<GeometryObject> GetEnumerator() { return items.GetEnumerator(); }
    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }
  }
  public class FaceArray : IEnumerable {
    internal readonly List<Face> items = new List<Face>();
    public int Size { get { return items.Count; } }
    public IEnumerator GetEnumerator() { return items.GetEnumerator(); }
  }
  public class Solid : GeometryObject {
    internal readonly List<Face> faces = new List<Face>();
    internal List<XYZ> corners = new List<XYZ>();  // for the bounding box
    internal ElementId material = ElementId.InvalidElementId;
    public FaceArray Faces { get { var f = new FaceArray(); f.items.AddRange(faces); return f; } }
    public double Volume { get; internal set; }
  }
  public abstract class Face : GeometryObject {
    internal string key;
    public double Area { get; internal set; }
  }
  public class PlanarFace : Face {
    public XYZ FaceNormal { get; internal set; }
  }


  public class SolidOptions {
    public SolidOptions(ElementId materialId, ElementId graphicsStyleId) { MaterialId = materialId; GraphicsStyleId = graphicsStyleId; }
    public ElementId MaterialId { get; set; }
    public ElementId GraphicsStyleId { get; set; }
  }

  public static class GeometryCreationUtilities {
    // The loop's area by Green's theorem, its arcs exact.
    static double Area(CurveLoop loop, Func<XYZ, double> u, Func<XYZ, double> v) {
      double twice = 0;
      foreach (var c in loop) {
        var arc = c as Arc;
        if (arc == null) {
          twice += u(c.a) * v(c.b) - u(c.b) * v(c.a);
        } else {
          double cu = u(arc.center), cv = v(arc.center), r = arc.radius;
          twice += r * r * (arc.end - arc.start) + r * cu * (Math.Sin(arc.end) - Math.Sin(arc.start)) - r * cv * (Math.Cos(arc.end) - Math.Cos(arc.start));
        }
      }
      return Math.Abs(twice) / 2;
    }
    public static Solid CreateExtrusionGeometry(IList<CurveLoop> profileLoops, XYZ extrusionDir, double extrusionDist) {
      return CreateExtrusionGeometry(profileLoops, extrusionDir, extrusionDist, new SolidOptions(ElementId.InvalidElementId, ElementId.InvalidElementId));
    }
    public static Solid CreateExtrusionGeometry(IList<CurveLoop> profileLoops, XYZ extrusionDir, double extrusionDist, SolidOptions solidOptions) {
      Journal.Record("GeometryCreationUtilities.CreateExtrusionGeometry", Journal.P(extrusionDir) + " " + Journal.F(extrusionDist));
      if (profileLoops.Count == 0 || profileLoops.Any(l => l.IsOpen()) || extrusionDist <= 0)
        throw new Autodesk.Revit.Exceptions.ArgumentException("the profile loops cannot be extruded");
      var loop = profileLoops[0];
      // A loop of arcs is a circle; one of lines lies across the extrusion.
      double area = loop.All(c => c is Arc) ? loop.Cast<Arc>().Sum(c => c.radius * c.radius * (c.end - c.start)) / 2
                                              : Math.Abs(extrusionDir.Z) > 0.5 ? Area(loop, p => p.X, p => p.Y)
                                              : Math.Abs(extrusionDir.X) > 0.5 ? Area(loop, p => p.Y, p => p.Z) : Area(loop, p => p.Z, p => p.X);
      var s = new Solid { Volume = area * extrusionDist, material = solidOptions.MaterialId };
      var pts = new List<XYZ>();
      foreach (var c in loop) {
        var arc = c as Arc;
        if (arc == null) { pts.Add(c.a); continue; }
        for (int i = 0; i <= 16; i++) pts.Add(arc.At(arc.start + (arc.end - arc.start) * i / 16));
      }
      foreach (var p in pts) {
        s.corners.Add(p);
        s.corners.Add(new XYZ(p.X + extrusionDir.X * extrusionDist, p.Y + extrusionDir.Y * extrusionDist, p.Z + extrusionDir.Z * extrusionDist));
      }
      return s;
    }
  }

  public class DirectShape : Element {
    internal List<Solid> solids = new List<Solid>();
    public string ApplicationId { get; set; }
    public string ApplicationDataId { get; set; }
    public static DirectShape CreateElement(Document document, ElementId categoryId) {
      Journal.Record("DirectShape.CreateElement", categoryId.ToString());
      document.RequireTransaction();
      string name = Categories_.Name((BuiltInCategory)categoryId.Value);
      if (name == "" || name == "Doors" || name == "Windows") throw new Autodesk.Revit.Exceptions.ArgumentException("the category is not valid for a DirectShape");
      var d = new DirectShape { Category = new Category(name) };
      document.Add(d);
      d.Computed("Volume", e => ((DirectShape)e).solids.Sum(x => x.Volume));
      d.ModelParameters();
      return d;
    }
    public void SetShape(IList<GeometryObject> shape) {
      Journal.Record("DirectShape.SetShape", shape.Count + " pieces");
      doc.RequireTransaction();
      solids = shape.OfType<Solid>().ToList();
    }
    internal override Prism Shape() {
      var pts = solids.SelectMany(x => x.corners).ToList();
      if (pts.Count == 0) return null;
      return new Prism { Outline = pts, Bottom = pts.Min(p => p.Z), Top = pts.Max(p => p.Z) };
    }
    internal override void Map(Func<XYZ, XYZ> f, double turn) {
      foreach (var x in solids) x.corners = x.corners.Select(f).ToList();
    }
    internal override Element Clone() {
      var c = (DirectShape)base.Clone();
      c.solids = solids.Select(x => new Solid { Volume = x.Volume, material = x.material, corners = new List<XYZ>(x.corners) }).ToList();
      return c;
    }
  }

  public class Material : Element {
    public Color Color { get; set; } = new Color(128, 128, 128);
    public int Transparency { get; set; }
    public static ElementId Create(Document document, string name) {
      Journal.Record("Material.Create", name);
      document.RequireTransaction();
      if (document.elements.OfType<Material>().Any(x => x.name == name))
        throw new Autodesk.Revit.Exceptions.ArgumentException("The name " + name + " is already in use");
      var m = new Material { name = name };
      document.Add(m);
      return m.Id;
    }
  }

  // --- drafting in a view ----------------------------------------------------------------

  public class Arc : Curve {
    internal XYZ center;
    internal double radius, start, end;
    internal XYZ xv = new XYZ(1, 0, 0), yv = new XYZ(0, 1, 0);  // the arc's plane
    internal XYZ At(double t) {
      return new XYZ(center.X + radius * (Math.Cos(t) * xv.X + Math.Sin(t) * yv.X), center.Y + radius * (Math.Cos(t) * xv.Y + Math.Sin(t) * yv.Y),
                     center.Z + radius * (Math.Cos(t) * xv.Z + Math.Sin(t) * yv.Z));
    }
    public XYZ Center { get { return center; } }
    public double Radius { get { return radius; } }
    public override double Length { get { return radius * (end - start); } }
    public static Arc Create(Plane plane, double radius, double startAngle, double endAngle) {
      Journal.Record("Arc.Create", Journal.P(plane.origin) + " r " + Journal.F(radius));
      if (radius <= 0 || endAngle <= startAngle) throw new Autodesk.Revit.Exceptions.ArgumentException("the arc is degenerate");
      XYZ o = plane.origin, n = plane.normal;
      var arc = new Arc { center = o, radius = radius, start = startAngle, end = endAngle };
      if (Math.Abs(n.Z) < 0.9) {
        // A plane across the level: x along the level, y up.
        double len = Math.Sqrt(n.X * n.X + n.Y * n.Y);
        arc.xv = new XYZ(-n.Y / len, n.X / len, 0);
        arc.yv = new XYZ(0, 0, 1);
      }
      arc.a = arc.At(startAngle);
      arc.b = arc.At(endAngle);
      return arc;
    }
    // Through three points: its ends and one between.
    public static Arc Create(XYZ end0, XYZ end1, XYZ pointOnArc) {
      Journal.Record("Arc.Create", Journal.P(end0) + " " + Journal.P(end1) + " " + Journal.P(pointOnArc));
      double ax = end0.X, ay = end0.Y, bx = end1.X, by = end1.Y, cx = pointOnArc.X, cy = pointOnArc.Y;
      double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
      if (Math.Abs(d) < 1e-12) throw new Autodesk.Revit.Exceptions.ArgumentException("the points lie on a line");
      double ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / d;
      double uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / d;
      double r = Math.Sqrt((ax - ux) * (ax - ux) + (ay - uy) * (ay - uy));
      Func<double, double, double> ang = (x, y) => Math.Atan2(y - uy, x - ux);
      double s0 = ang(ax, ay), s1 = ang(bx, by), sm = ang(cx, cy);
      Func<double, double> norm = t => { while (t < 0) t += 2 * Math.PI; while (t >= 2 * Math.PI) t -= 2 * Math.PI; return t; };
      // Counter-clockwise from end0 when the middle point lies that way, else from end1.
      bool ccw = norm(sm - s0) < norm(s1 - s0);
      double from = ccw ? s0 : s1, sweep = ccw ? norm(s1 - s0) : norm(s0 - s1);
      return new Arc { center = new XYZ(ux, uy, end0.Z), radius = r, start = from, end = from + sweep, a = end0, b = end1 };
    }
    internal override Curve Mapped(Func<XYZ, XYZ> f) {
      var c = f(center);
      var pa = f(a);
      double turn = Math.Atan2(pa.Y - c.Y, pa.X - c.X) - Math.Atan2(a.Y - center.Y, a.X - center.X);
      if (Math.Abs(xv.Z) + Math.Abs(yv.Z) > 1e-9) {
        // Across the level: the plane turns with the points.
        XYZ ox = f(center.Add(xv)), oy = f(center.Add(yv));
        return new Arc { center = c, radius = radius, start = start, end = end, a = pa, b = f(b),
                         xv = new XYZ(ox.X - c.X, ox.Y - c.Y, ox.Z - c.Z), yv = new XYZ(oy.X - c.X, oy.Y - c.Y, oy.Z - c.Z) };
      }
      return new Arc { center = c, radius = radius, start = start + turn, end = end + turn, a = pa, b = f(b) };
    }
  }

  public class DetailCurve : CurveElement {
    public GraphicsStyle LineStyle {
      get { return doc.Find(styleId) as GraphicsStyle; }
      set { Journal.Record("DetailCurve.LineStyle", value == null ? "none" : value.name); doc.RequireTransaction(); styleId = value == null ? ElementId.InvalidElementId : value.Id; }
    }
    internal ElementId styleId = ElementId.InvalidElementId;
    internal override Prism Shape() {
      var c = GeometryCurve;
      var arc = c as Arc;
      if (arc != null && arc.end - arc.start >= 2 * Math.PI - 1e-9) {
        var o = arc.center;
        return new Prism { Outline = new List<XYZ> { new XYZ(o.X - arc.radius, o.Y - arc.radius, 0), new XYZ(o.X + arc.radius, o.Y + arc.radius, 0) },
                           Bottom = o.Z, Top = o.Z };
      }
      return new Prism { Outline = new List<XYZ> { c.a, c.b }, Bottom = c.a.Z, Top = c.a.Z };
    }
  }
  public class DetailLine : DetailCurve {}
  public class DetailArc : DetailCurve {}

  public class Group : Element {
    internal List<ElementId> members = new List<ElementId>();
    public IList<ElementId> GetMemberIds() { return new List<ElementId>(members); }
    internal override Prism Shape() {
      var parts = members.Select(m => doc.Find(m)).Where(e => e != null).Select(e => e.Shape()).Where(p => p != null).ToList();
      if (parts.Count == 0) return null;
      return new Prism { Outline = parts.SelectMany(p => p.Outline).ToList(), Bottom = parts.Min(p => p.Bottom), Top = parts.Max(p => p.Top) };
    }
    internal override void Map(Func<XYZ, XYZ> f, double turn) {
      foreach (var m in members) { var e = doc.Find(m); if (e != null) e.Map(f, turn); }
    }
    internal override Element Clone() { var g = (Group)base.Clone(); g.members = new List<ElementId>(members); return g; }
  }

  public enum HorizontalTextAlignment { Left = 0, Center = 1, Right = 2 }

  public class TextNoteOptions {
    public TextNoteOptions(ElementId typeId) { TypeId = typeId; }
    public ElementId TypeId { get; set; }
    public HorizontalTextAlignment HorizontalAlignment { get; set; }
    public double Rotation { get; set; }
  }

  public class TextNoteType : ElementType {}

  public class TextNote : Element {
    public string Text { get; internal set; }
    public XYZ Coord { get; internal set; }
    public HorizontalTextAlignment HorizontalAlignment { get; internal set; }
    internal double rotation;
    internal ElementId typeId;
    public static TextNote Create(Document document, ElementId viewId, XYZ position, string text, TextNoteOptions options) {
      Journal.Record("TextNote.Create", viewId + " " + Journal.P(position) + " " + text);
      document.RequireTransaction();
      if (!(document.Find(viewId) is View)) throw new Autodesk.Revit.Exceptions.ArgumentException("viewId is not a view");
      if (!(document.Find(options.TypeId) is TextNoteType)) throw new Autodesk.Revit.Exceptions.ArgumentException("the type is not a text note type");
      var t = new TextNote { Text = text, Coord = position, OwnerViewId = viewId, typeId = options.TypeId, HorizontalAlignment = options.HorizontalAlignment,
                             rotation = options.Rotation, Category = new Category("Text Notes") };
      document.Add(t);
      return t;
    }
    internal double Size { get { var ty = (TextNoteType)doc.Find(typeId); return ty.Num("Text Size") * ((View)doc.Find(OwnerViewId)).Scale; } }
    internal override Prism Shape() { return new Prism { Outline = new List<XYZ> { Coord }, Bottom = Coord.Z, Top = Coord.Z }; }
    internal override void Map(Func<XYZ, XYZ> f, double turn) { Coord = f(Coord); rotation += turn; }
  }

  public class FilledRegionType : ElementType {
    public ElementId ForegroundPatternId { get; set; } = ElementId.InvalidElementId;
  }

  public class FilledRegion : Element {
    internal List<XYZ> outline;
    internal ElementId typeId;
    public static FilledRegion Create(Document document, ElementId typeId, ElementId viewId, IList<CurveLoop> boundaries) {
      Journal.Record("FilledRegion.Create", typeId + " " + viewId + " " + string.Join(" ", boundaries.SelectMany(l => l).Select(c => Journal.P(c.a))));
      document.RequireTransaction();
      if (!(document.Find(typeId) is FilledRegionType)) throw new Autodesk.Revit.Exceptions.ArgumentException("typeId is not a filled region type");
      if (boundaries.Count == 0 || boundaries.Any(l => l.IsOpen())) throw new Autodesk.Revit.Exceptions.ArgumentException("the boundaries are not closed loops");
      var r = new FilledRegion { typeId = typeId, outline = boundaries[0].Select(c => c.a).ToList(), OwnerViewId = viewId, Category = new Category("Detail Items") };
      document.Add(r);
      r.Computed("Area", e => Prism.Area(((FilledRegion)e).outline));
      return r;
    }
    public ElementId GetTypeId() { return typeId; }
    internal ElementId lineStyle = ElementId.InvalidElementId;
    public ElementId GetLineStyleId() { return lineStyle; }
    public void SetLineStyleId(ElementId id) {
      Journal.Record("FilledRegion.SetLineStyleId", id.ToString());
      doc.RequireTransaction();
      if (!(doc.Find(id) is GraphicsStyle)) throw new Autodesk.Revit.Exceptions.ArgumentException("the id is not a line style");
      lineStyle = id;
    }
    internal override Prism Shape() { return new Prism { Outline = outline, Bottom = outline[0].Z, Top = outline[0].Z }; }
    internal override void Map(Func<XYZ, XYZ> f, double turn) { outline = outline.Select(f).ToList(); }
    internal override Element Clone() { var c = (FilledRegion)base.Clone(); c.outline = new List<XYZ>(outline); return c; }
  }


  // --- images of views ---------------------------------------------------------------------

  public enum ExportRange { VisibleRegionOfCurrentView = 0, CurrentView = 1, SetOfViews = 2 }
  public enum ImageFileType { BMP = 0, JPEGLossless = 1, PNG = 4 }
  public enum ZoomFitType { FitToPage = 0, Zoom = 1 }
  public enum FitDirectionType { Horizontal = 0, Vertical = 1 }

  public class ImageExportOptions {
    internal IList<ElementId> views = new List<ElementId>();
    public ExportRange ExportRange { get; set; }
    public string FilePath { get; set; }
    public int PixelSize { get; set; } = 512;
    public ZoomFitType ZoomType { get; set; }
    public FitDirectionType FitDirection { get; set; }
    public ImageFileType HLRandWFViewsFileType { get; set; }
    public ImageFileType ShadowViewsFileType { get; set; }
    public void SetViewsAndSheets(IList<ElementId> viewsAndSheets) { views = new List<ElementId>(viewsAndSheets); }
    // Where an export writes the image of a view: beside FilePath, named after the view.
    public static string GetFileName(Document document, ElementId id) {
      var v = document.Find(id) as View;
      return " - " + (v is View3D ? "3D View" : "Floor Plan") + " - " + (v == null ? "" : v.name);
    }
  }

  // --- the document's own parts ----------------------------------------------------------

  public enum TransactionStatus { Uninitialized = 0, Started = 1, RolledBack = 2, Committed = 3, Pending = 4, Error = 5, Proceed = 6 }

  public class Transaction : IDisposable {
    readonly Document doc;
    readonly string name;
    TransactionStatus status = TransactionStatus.Uninitialized;
    TransactionRecord record;
    List<Element> before;
    public Transaction(Document document, string name) { doc = document; this.name = name; }
    int outer;
    public TransactionStatus Start() {
      lock (Journal.Lock) {
        if (doc.open != 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("a transaction is already open");
        record = new TransactionRecord { Number = Journal.Transactions.Count + 1, Name = name };
        Journal.Transactions.Add(record);
        outer = Journal.Open;
        Journal.Open = doc.open = record.Number;
      }
      before = doc.Snapshot();
      status = TransactionStatus.Started;
      return status;
    }
    public TransactionStatus Commit() {
      if (status != TransactionStatus.Started) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the transaction has not been started");
      status = TransactionStatus.Committed;
      record.Status = "committed";
      doc.open = 0;
      Journal.Open = outer;
      return status;
    }
    public TransactionStatus RollBack() {
      if (status != TransactionStatus.Started) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the transaction has not been started");
      doc.Restore(before);
      status = TransactionStatus.RolledBack;
      record.Status = "rolled back";
      doc.open = 0;
      Journal.Open = outer;
      return status;
    }
    public TransactionStatus GetStatus() { return status; }
    public void Dispose() {
      // Revit rolls back a transaction that is disposed while still open.
      if (status == TransactionStatus.Started) RollBack();
    }
  }

  // Transactions grouped into one undo step, or rolled back together.
  public class TransactionGroup : IDisposable {
    readonly Document doc;
    readonly string name;
    TransactionStatus status = TransactionStatus.Uninitialized;
    TransactionRecord record;
    List<Element> before;
    public TransactionGroup(Document document, string name) { doc = document; this.name = name; }
    public TransactionStatus Start() {
      if (doc.open != 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("a transaction is open");
      record = new TransactionRecord { Number = Journal.Transactions.Count + 1, Name = "group: " + name };
      lock (Journal.Lock) Journal.Transactions.Add(record);
      before = doc.Snapshot();
      status = TransactionStatus.Started;
      return status;
    }
    public TransactionStatus Assimilate() { return End("committed", TransactionStatus.Committed); }
    public TransactionStatus Commit() { return End("committed", TransactionStatus.Committed); }
    public TransactionStatus RollBack() {
      if (status == TransactionStatus.Started && doc.open == 0) doc.Restore(before);
      return End("rolled back", TransactionStatus.RolledBack);
    }
    TransactionStatus End(string text, TransactionStatus to) {
      if (status != TransactionStatus.Started) throw new Autodesk.Revit.Exceptions.InvalidOperationException("the group has not been started");
      if (doc.open != 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("a transaction inside the group is still open");
      status = to;
      record.Status = text;
      return status;
    }
    public TransactionStatus GetStatus() { return status; }
    public void Dispose() { if (status == TransactionStatus.Started && doc.open == 0) RollBack(); }
  }

  public class FilteredElementCollector : IEnumerable<Element> {
    IEnumerable<Element> items;
    public FilteredElementCollector(Document document) { items = document.elements.ToList(); }
    public FilteredElementCollector OfClass(Type type) { items = items.Where(e => type.IsInstanceOfType(e)).ToList(); return this; }
    public FilteredElementCollector OfCategory(BuiltInCategory category) {
      string n = Categories_.Name(category);
      items = items.Where(e => e.Category != null && e.Category.Name == n).ToList();
      return this;
    }
    public FilteredElementCollector WhereElementIsNotElementType() { items = items.Where(e => !(e is ElementType)).ToList(); return this; }
    public IList<Element> ToElements() { return items.ToList(); }
    public Element FirstElement() { return items.FirstOrDefault(); }
    public IEnumerator<Element> GetEnumerator() { return items.GetEnumerator(); }
    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }
  }

  internal static class Categories_ {
    public static string Name(BuiltInCategory c) {
      switch (c) {
        case BuiltInCategory.OST_Doors: return "Doors";
        case BuiltInCategory.OST_Windows: return "Windows";
        case BuiltInCategory.OST_Walls: return "Walls";
        case BuiltInCategory.OST_Floors: return "Floors";
        case BuiltInCategory.OST_Roofs: return "Roofs";
        case BuiltInCategory.OST_Stairs: return "Stairs";
        case BuiltInCategory.OST_StructuralColumns: return "Structural Columns";
        case BuiltInCategory.OST_StructuralFraming: return "Structural Framing";
        case BuiltInCategory.OST_StructuralFoundation: return "Structural Foundations";
        case BuiltInCategory.OST_Lines: return "Lines";
        case BuiltInCategory.OST_GenericModel: return "Generic Models";
        case BuiltInCategory.OST_Furniture: return "Furniture";
        case BuiltInCategory.OST_Casework: return "Casework";
        case BuiltInCategory.OST_PlumbingFixtures: return "Plumbing Fixtures";
        case BuiltInCategory.OST_LightingFixtures: return "Lighting Fixtures";
        case BuiltInCategory.OST_SpecialityEquipment: return "Specialty Equipment";
        case BuiltInCategory.OST_Planting: return "Planting";
        case BuiltInCategory.OST_Entourage: return "Entourage";
        default: return "";
      }
    }
  }

  public class DWGExportOptions {}
  public class IFCExportOptions {}
  public class CopyPasteOptions {}

  public class Transform {
    public static Transform Identity { get { return new Transform(); } }
  }

  public static class ElementTransformUtils {
    static List<Element> Of(Document d, ICollection<ElementId> ids) {
      var found = ids.Select(i => d.Find(i)).ToList();
      if (found.Any(e => e == null)) throw new Autodesk.Revit.Exceptions.ArgumentException("One or more elements do not exist in the document");
      // Hosted elements move with their hosts, as in Revit.
      var hosted = d.elements.OfType<FamilyInstance>().Where(f => found.Any(h => h.Id.Equals(f.hostId)) && !found.Contains(f));
      return found.Concat(hosted).ToList();
    }
    public static void MoveElements(Document document, ICollection<ElementId> elementsToMove, XYZ translation) {
      Journal.Record("ElementTransformUtils.MoveElements", string.Join(",", elementsToMove) + " " + Journal.P(translation));
      document.RequireTransaction();
      foreach (var e in Of(document, elementsToMove)) e.Map(p => p.Add(translation), 0);
    }
    public static ICollection<ElementId> CopyElements(Document document, ICollection<ElementId> elementsToCopy, XYZ translation) {
      Journal.Record("ElementTransformUtils.CopyElements", string.Join(",", elementsToCopy) + " " + Journal.P(translation));
      document.RequireTransaction();
      List<Element> all;
      var made = document.CopyIn(Of(document, elementsToCopy.ToList()).Where(e => elementsToCopy.Contains(e.Id)).ToList(), out all);
      foreach (var e in all) e.Map(p => p.Add(translation), 0);
      return made.Select(e => e.Id).ToList();
    }
    // Between documents: the copies keep their places.
    public static ICollection<ElementId> CopyElements(Document sourceDocument, ICollection<ElementId> elementsToCopy, Document destinationDocument,
                                                      Transform transform, CopyPasteOptions options) {
      Journal.Record("ElementTransformUtils.CopyElements(documents)", string.Join(",", elementsToCopy));
      destinationDocument.RequireTransaction();
      var made = destinationDocument.CopyIn(elementsToCopy.Select(i => sourceDocument.Find(i)).Where(e => e != null).ToList());
      return made.Select(e => e.Id).ToList();
    }
    public static void RotateElements(Document document, ICollection<ElementId> elementsToRotate, Line axis, double angle) {
      Journal.Record("ElementTransformUtils.RotateElements", string.Join(",", elementsToRotate) + " " + Journal.P(axis.a) + " " + Journal.F(angle));
      document.RequireTransaction();
      double c = Math.Cos(angle), s = Math.Sin(angle), ox = axis.a.X, oy = axis.a.Y;
      foreach (var e in Of(document, elementsToRotate))
        e.Map(p => new XYZ(ox + (p.X - ox) * c - (p.Y - oy) * s, oy + (p.X - ox) * s + (p.Y - oy) * c, p.Z), angle);
    }
    public static IList<ElementId> MirrorElements(Document document, ICollection<ElementId> elementsToMirror, Plane plane, bool mirrorCopies) {
      Journal.Record("ElementTransformUtils.MirrorElements", string.Join(",", elementsToMirror) + " " + mirrorCopies);
      document.RequireTransaction();
      List<Element> all = null;
      var named = mirrorCopies ? document.CopyIn(Of(document, elementsToMirror).Where(e => elementsToMirror.Contains(e.Id)).ToList(), out all) : null;
      var targets = mirrorCopies ? all : Of(document, elementsToMirror);
      double nx = plane.normal.X, ny = plane.normal.Y, ox = plane.origin.X, oy = plane.origin.Y;
      foreach (var e in targets)
        e.Map(p => {
          double d = (p.X - ox) * nx + (p.Y - oy) * ny;
          return new XYZ(p.X - 2 * d * nx, p.Y - 2 * d * ny, p.Z);
        }, 0);
      return mirrorCopies ? named.Select(e => e.Id).ToList() : new List<ElementId>();
    }
  }

  public class Document {
    internal List<Element> elements = new List<Element>();
    internal int open;  // the transaction open in this document
    long next = 1000;
    long activeView;
    public Document(string title, string versionNumber) {
      Title = title;
      Settings = new Settings(this);
      Application = new Autodesk.Revit.ApplicationServices.Application(versionNumber);
      Create = new Autodesk.Revit.Creation.Document(this);
      var view = new ViewPlan { name = "Level 1" };
      Add(view);
      activeView = view.Id.Value;
      Add(new WallType { name = "Generic - 200mm", Kind = WallKind.Basic, Width = 200 / 304.8 });
      Add(new WallType { name = "Generic - 100mm", Kind = WallKind.Basic, Width = 100 / 304.8 });
      Add(new WallType { name = "Curtain Wall", Kind = WallKind.Curtain, Width = 0 });
      Add(new FamilySymbol { name = "Single-Flush 915 x 2134mm", Category = new Category("Doors") });
      Add(new FamilySymbol { name = "Fixed 915 x 1220mm", Category = new Category("Windows") });
      // A finish of 20 mm over a core of 280 mm.
      Add(new FloorType { name = "Generic 300mm", structure = new CompoundStructure { widths = new List<double> { 20 / 304.8, 280 / 304.8 }, core = 1 } });
      Add(new FloorType { name = "Foundation Slab 450mm", IsFoundationSlab = true, structure = new CompoundStructure { widths = new List<double> { 450 / 304.8 } } });
      Add(new RoofType { name = "Generic - 300mm", structure = new CompoundStructure { widths = new List<double> { 300 / 304.8 } } });
      Add(new RailingType { name = "Handrail - Rectangular", TopRailHeight = 900 / 304.8 });
      var column = new FamilySymbol { name = "M_Concrete-Rectangular-Column 300 x 450mm", Category = new Category("Structural Columns") };
      Add(column);
      column.Stored("b", 300 / 304.8);
      column.Stored("h", 450 / 304.8);
      var beam = new FamilySymbol { name = "M_Concrete-Rectangular Beam 300 x 600mm", Category = new Category("Structural Framing") };
      Add(beam);
      beam.Stored("b", 300 / 304.8);
      beam.Stored("h", 600 / 304.8);
      foreach (var n in new[] { "Dash", "Dot", "Center", "Hidden" }) Add(new LinePatternElement { name = n });
      foreach (var n in new[] { "Solid fill", "Diagonal crosshatch", "Crosshatch", "Diagonal up", "Sand" }) Add(new FillPatternElement { name = n });
      Add(new FilledRegionType { name = "Solid Black", ForegroundPatternId = elements.OfType<FillPatternElement>().First().Id });
      var text = new TextNoteType { name = "2.5mm Arial" };
      Add(text);
      text.Stored("Text Size", 2.5 / 304.8);
      Add(new ViewFamilyType { name = "Floor Plan", ViewFamily = ViewFamily.FloorPlan });
      Add(new ViewFamilyType { name = "3D View", ViewFamily = ViewFamily.ThreeDimensional });
      Add(new SiteLocation { place = "Boston, MA", latitude = 42.3584 * Math.PI / 180, longitude = -71.0598 * Math.PI / 180 });
      Add(new ProjectLocation { name = "Internal" });
      Add(new ProjectInfo { name = "Project Name" });
    }
    public string Title { get; private set; }
    public string PathName { get { return ""; } }
    public Autodesk.Revit.ApplicationServices.Application Application { get; private set; }
    public Autodesk.Revit.Creation.Document Create { get; private set; }
    public Settings Settings { get; private set; }
    public SiteLocation SiteLocation { get { return elements.OfType<SiteLocation>().First(); } }
    public ProjectLocation ActiveProjectLocation { get { return elements.OfType<ProjectLocation>().First(); } }
    public ProjectInfo ProjectInformation { get { return elements.OfType<ProjectInfo>().First(); } }
    public Units GetUnits() {
      var u = new Units(UnitSystem.Imperial);
      var info = ProjectInformation;
      if (info.lengthUnit == "millimeters") u.SetFormatOptions(SpecTypeId.Length, new FormatOptions(UnitTypeId.Millimeters));
      return u;
    }
    public void SetUnits(Units units) {
      Journal.Record("Document.SetUnits", units.GetFormatOptions(SpecTypeId.Length).Unit.TypeId);
      RequireTransaction();
      ProjectInformation.lengthUnit = units.GetFormatOptions(SpecTypeId.Length).Unit.TypeId.Contains("millimeters") ? "millimeters" : "feet and inches";
    }
    public void Paint(ElementId elementId, Face face, ElementId materialId) {
      Journal.Record("Document.Paint", elementId + " " + face.key + " " + materialId);
      RequireTransaction();
      var e = Find(elementId);
      if (e == null || !(Find(materialId) is Material)) throw new Autodesk.Revit.Exceptions.ArgumentException("the element or the material does not exist");
      e.painted[face.key] = materialId;
    }
    public void RemovePaint(ElementId elementId, Face face) {
      Journal.Record("Document.RemovePaint", elementId + " " + face.key);
      RequireTransaction();
      var e = Find(elementId);
      if (e != null) e.painted.Remove(face.key);
    }
    public bool IsPainted(ElementId elementId, Face face) { var e = Find(elementId); return e != null && e.painted.ContainsKey(face.key); }
    public ElementId GetPaintedMaterial(ElementId elementId, Face face) {
      var e = Find(elementId);
      ElementId m;
      return e != null && e.painted.TryGetValue(face.key, out m) ? m : ElementId.InvalidElementId;
    }
    public View ActiveView { get { return Find(new ElementId(activeView)) as View; } }
    public Element GetElement(ElementId id) {
      Journal.Record("Document.GetElement", id == null ? "null" : id.ToString());
      return Find(id);
    }
    internal Element Find(ElementId id) { return id == null ? null : elements.FirstOrDefault(e => e.Id.Equals(id)); }
    public ICollection<ElementId> Delete(ICollection<ElementId> elementIds) {
      Journal.Record("Document.Delete", string.Join(",", elementIds.Select(i => i.ToString())));
      RequireTransaction();
      var gone = elements.Where(e => elementIds.Contains(e.Id)).ToList();
      // Hosted elements, a roof's footprint lines and a stair's runs go with
      // what they belong to, as in Revit.
      var ids = new HashSet<long>(gone.Select(e => e.Id.Value));
      gone.AddRange(elements.Where(e => !ids.Contains(e.Id.Value) && Dependent(e, ids)));
      foreach (var e in gone) elements.Remove(e);
      return gone.Select(e => e.Id).Distinct().ToList();
    }
    internal static bool Dependent(Element e, HashSet<long> ids) {
      var f = e as FamilyInstance;
      if (f != null && ids.Contains(f.hostId.Value)) return true;
      var o = e as Opening;
      if (o != null && ids.Contains(o.hostId.Value)) return true;
      var c = e as Autodesk.Revit.DB.Architecture.StairsComponent;
      return c != null && ids.Contains(c.stairsId.Value);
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
    // The stand-in's views are 16:9: the height follows the width.
    public void ExportImage(ImageExportOptions options) {
      Journal.Record("Document.ExportImage", options.FilePath + " " + options.PixelSize + " " + string.Join(",", options.views));
      if (options.ExportRange != ExportRange.SetOfViews || options.views.Any(i => !(Find(i) is View)))
        throw new Autodesk.Revit.Exceptions.ArgumentException("the views to export are not views of this document");
      foreach (var id in options.views) {
        int w = options.PixelSize, h = (int)Math.Round(w * 9.0 / 16);
        System.IO.File.WriteAllBytes(options.FilePath + ImageExportOptions.GetFileName(this, id) + ".png", Png.Plain(w, h, (byte)(id.Value % 200)));
      }
    }
    public bool Close(bool saveModified) { Journal.Record("Document.Close", saveModified.ToString()); return true; }
    internal void RequireTransaction() {
      if (open == 0) throw new Autodesk.Revit.Exceptions.InvalidOperationException("Modifying is forbidden because the document has no open transaction");
    }
    internal int Count<T>() { return elements.OfType<T>().Count(); }
    internal void Add(Element e) { e.Id = new ElementId(next++); e.doc = this; elements.Add(e); }

    // Copies of elements (of this or another document) under new ids; the
    // types, levels and hosts they name are this document's when it has
    // elements of the same name, else copied along.
    internal List<Element> CopyIn(List<Element> source) { List<Element> all; return CopyIn(source, out all); }
    internal List<Element> CopyIn(List<Element> source, out List<Element> copies) {
      // What depends on the copied elements (hosted doors, a stair's runs)
      // is copied along.
      var from = source.Count == 0 ? this : source[0].doc;
      var ids = new HashSet<long>(source.Select(e => e.Id.Value));
      var all = source.Concat(from.elements.Where(e => !ids.Contains(e.Id.Value) && Dependent(e, ids))).ToList();
      var made = new List<Element>();
      var map = new Dictionary<long, long>();
      foreach (var e in all) {
        var c = e.Clone();
        Add(c);
        map[e.Id.Value] = c.Id.Value;
        if (ids.Contains(e.Id.Value)) made.Add(c);
      }
      copies = elements.Where(e => map.ContainsValue(e.Id.Value)).ToList();
      Func<ElementId, ElementId> remap = i => map.ContainsKey(i.Value) ? new ElementId(map[i.Value]) : i;
      foreach (var c in elements.Where(e => map.ContainsValue(e.Id.Value))) {
        var fi = c as FamilyInstance;
        if (fi != null) fi.hostId = remap(fi.hostId);
        var o = c as Opening;
        if (o != null) o.hostId = remap(o.hostId);
        var sc = c as Autodesk.Revit.DB.Architecture.StairsComponent;
        if (sc != null) sc.stairsId = remap(sc.stairsId);
      }
      return made;
    }
    internal long NextId() { return next++; }

    // The whole model, for transactions that may roll back.
    internal List<Element> Snapshot() { return elements.Select(e => e.Clone()).ToList(); }
    internal void Restore(List<Element> before) {
      elements = before;
      foreach (var e in elements) e.doc = this;
      // A rolled-back snapshot stays usable for a second roll-back.
    }
  }
}
namespace Autodesk.Revit.DB.Structure {
  public enum StructuralType { NonStructural = 0, Beam = 1, Brace = 2, Column = 3, Footing = 4, UnknownFraming = 5 }
}

namespace Autodesk.Revit.DB.Architecture {
  using System.Linq;
  using Autodesk.Revit.DB;
  using OmbixStandIn;

  public class Room : Autodesk.Revit.DB.SpatialElement {}

  public enum StairsRunJustification { Left = 0, Center = 1, Right = 2, LeftExterior = 3, RightExterior = 4 }

  public class Stairs : Element {
    int risers;
    double tread = 280 / 304.8;
    public int DesiredRisersNumber {
      get { return risers; }
      set { Journal.Record("Stairs.DesiredRisersNumber", value.ToString()); if (value < 2) throw new ArgumentOutOfRangeException("value"); risers = value; }
    }
    public int ActualRisersNumber { get { return risers; } }
    public double ActualRiserHeight { get { return Height / risers; } }
    public double ActualTreadDepth {
      get { return tread; }
      set { Journal.Record("Stairs.ActualTreadDepth", Journal.F(value)); doc.RequireTransaction(); if (value <= 0) throw new ArgumentOutOfRangeException("value"); tread = value; }
    }
    public double BaseElevation { get { return LevelElevation + Num("Base Offset"); } }
    public double TopElevation {
      get {
        var t = doc.Find(LookupParameter("Top Level").AsElementId()) as Level;
        return (t == null ? LevelElevation : t.Elevation) + Num("Top Offset");
      }
    }
    public double Height { get { return TopElevation - BaseElevation; } }
    public ICollection<ElementId> GetStairsRuns() {
      return doc.elements.OfType<StairsRun>().Where(r => r.stairsId.Equals(Id)).Select(r => r.Id).ToList();
    }
    internal override Prism Shape() {
      var parts = doc.elements.OfType<StairsComponent>().Where(c => c.stairsId.Equals(Id)).Select(c => c.Outline()).Where(o => o != null).ToList();
      if (parts.Count == 0) return null;
      return new Prism { Outline = parts.SelectMany(o => o).ToList(), Bottom = BaseElevation, Top = TopElevation };
    }
  }

  public abstract class StairsComponent : Element {
    internal ElementId stairsId;
    internal abstract List<XYZ> Outline();
  }

  public class StairsRun : StairsComponent {
    internal Line path;
    internal double width = 1000 / 304.8;
    public double ActualRunWidth {
      get { return width; }
      set { Journal.Record("StairsRun.ActualRunWidth", Journal.F(value)); doc.RequireTransaction(); width = value; }
    }
    public int ActualRisersNumber {
      get {
        var s = (Stairs)doc.Find(stairsId);
        return (int)Math.Round(path.Length / s.ActualTreadDepth) + 1;
      }
    }
    public static StairsRun CreateStraightRun(Document document, ElementId stairsId, Line locationPath, StairsRunJustification justification) {
      Journal.Record("StairsRun.CreateStraightRun", stairsId + " " + Journal.P(locationPath.a) + " " + Journal.P(locationPath.b));
      document.RequireTransaction();
      if (!(document.Find(stairsId) is Stairs)) throw new Autodesk.Revit.Exceptions.ArgumentException("stairsId is not a stairs in edit mode");
      var r = new StairsRun { stairsId = stairsId, path = locationPath, Category = new Category("Stairs") };
      document.Add(r);
      return r;
    }
    internal override List<XYZ> Outline() { return Prism.Band(path.a, path.b, width); }
    internal override void Map(Func<XYZ, XYZ> f, double turn) { path = (Line)path.Mapped(f); }
  }

  public class StairsLanding : StairsComponent {
    internal List<XYZ> corners;
    public static StairsLanding CreateAutomaticLanding(Document document, ElementId firstRunId, ElementId secondRunId) {
      Journal.Record("StairsLanding.CreateAutomaticLanding", firstRunId + " " + secondRunId);
      document.RequireTransaction();
      var a = document.Find(firstRunId) as StairsRun;
      var b = document.Find(secondRunId) as StairsRun;
      if (a == null || b == null) throw new Autodesk.Revit.Exceptions.ArgumentException("the runs cannot be joined by a landing");
      var pts = Prism.Band(a.path.b, b.path.a, Math.Max(a.width, b.width));
      var l = new StairsLanding { stairsId = a.stairsId, corners = pts, Category = new Category("Stairs") };
      document.Add(l);
      return l;
    }
    internal override List<XYZ> Outline() { return corners; }
    internal override void Map(Func<XYZ, XYZ> f, double turn) { corners = corners.Select(f).ToList(); }
  }

  public class Railing : Element {
    internal ElementId typeId;
    internal CurveLoop path;
    public static Railing Create(Document document, CurveLoop curveLoop, ElementId railingTypeId, ElementId baseLevelId) {
      Journal.Record("Railing.Create", string.Join(" ", curveLoop.Select(c => Journal.P(c.a) + "-" + Journal.P(c.b))) + " type " + railingTypeId);
      document.RequireTransaction();
      if (!(document.Find(railingTypeId) is RailingType)) throw new Autodesk.Revit.Exceptions.ArgumentException("railingTypeId is not a railing type");
      var r = new Railing { typeId = railingTypeId, path = curveLoop, LevelId = baseLevelId, Category = new Category("Railings") };
      document.Add(r);
      r.Computed("Length", e => ((Railing)e).path.Sum(c => c.Length));
      return r;
    }
    public double Height { get { return ((RailingType)doc.Find(typeId)).TopRailHeight; } }
    internal override void Map(Func<XYZ, XYZ> f, double turn) {
      var p = new CurveLoop();
      foreach (var c in path) p.curves.Add(c.Mapped(f));
      path = p;
    }
  }
}

namespace Autodesk.Revit.Creation {
  using System.Linq;
  using Autodesk.Revit.DB;
  using OmbixStandIn;

  public class ItemFactoryBase {
    internal Autodesk.Revit.DB.Document doc;
    public FamilyInstance NewFamilyInstance(XYZ location, FamilySymbol symbol, Element host, Level level,
                                            Autodesk.Revit.DB.Structure.StructuralType structuralType) {
      Journal.Record("ItemFactoryBase.NewFamilyInstance", Journal.P(location) + " " + symbol.Name + " host " + host.Id + " level " + level.Id);
      doc.RequireTransaction();
      if (!symbol.IsActive) throw new Autodesk.Revit.Exceptions.ArgumentException("The symbol is not active");
      var f = new FamilyInstance { symbolId = symbol.Id, hostId = host.Id, LevelId = level.Id, Category = symbol.Category, name = symbol.Name,
                                   Location = new LocationPoint { Point = location }, StructuralType = structuralType };
      doc.Add(f);
      f.ModelParameters();
      return f;
    }
    // A free-standing instance at a point: a column reaches from its level
    // (with its base offset) to its top level (with its top offset).
    public FamilyInstance NewFamilyInstance(XYZ location, FamilySymbol symbol, Level level, Autodesk.Revit.DB.Structure.StructuralType structuralType) {
      Journal.Record("ItemFactoryBase.NewFamilyInstance", Journal.P(location) + " " + symbol.Name + " level " + level.Id + " " + structuralType);
      doc.RequireTransaction();
      if (!symbol.IsActive) throw new Autodesk.Revit.Exceptions.ArgumentException("The symbol is not active");
      var f = new FamilyInstance { symbolId = symbol.Id, LevelId = level.Id, Category = symbol.Category, name = symbol.Name,
                                   Location = new LocationPoint { Point = location }, StructuralType = structuralType };
      doc.Add(f);
      f.Stored("Base Offset", 0);
      f.StoredId("Top Level", level.Id);
      f.Stored("Top Offset", 10);
      f.Computed("Volume", e => { var s = e.Shape(); return s == null ? 0 : Prism.Area(s.Outline) * (s.Top - s.Bottom); });
      f.ModelParameters();
      return f;
    }
    // An instance along a curve: a beam.
    public FamilyInstance NewFamilyInstance(Curve curve, FamilySymbol symbol, Level level, Autodesk.Revit.DB.Structure.StructuralType structuralType) {
      Journal.Record("ItemFactoryBase.NewFamilyInstance", Journal.P(curve.a) + " " + Journal.P(curve.b) + " " + symbol.Name + " level " + level.Id + " " + structuralType);
      doc.RequireTransaction();
      if (!symbol.IsActive) throw new Autodesk.Revit.Exceptions.ArgumentException("The symbol is not active");
      var f = new FamilyInstance { symbolId = symbol.Id, LevelId = level.Id, Category = symbol.Category, name = symbol.Name,
                                   Location = new LocationCurve { Curve = curve }, StructuralType = structuralType };
      doc.Add(f);
      f.Computed("Length", e => ((LocationCurve)e.Location).Curve.Length);
      f.Computed("Volume", e => { var s = e.Shape(); return s == null ? 0 : Prism.Area(s.Outline) * (s.Top - s.Bottom); });
      f.ModelParameters();
      return f;
    }
    public DetailCurve NewDetailCurve(View view, Curve geometryCurve) {
      Journal.Record("ItemFactoryBase.NewDetailCurve", view.Id + " " + Journal.P(geometryCurve.a) + " " + Journal.P(geometryCurve.b));
      doc.RequireTransaction();
      DetailCurve c = geometryCurve is Arc ? (DetailCurve)new DetailArc() : new DetailLine();
      c.GeometryCurve = geometryCurve;
      c.OwnerViewId = view.Id;
      c.Category = new Category("Lines");
      doc.Add(c);
      c.Computed("Length", e => ((CurveElement)e).GeometryCurve.Length);
      return c;
    }
    public Group NewGroup(ICollection<ElementId> elementIds) {
      Journal.Record("ItemFactoryBase.NewGroup", string.Join(",", elementIds));
      doc.RequireTransaction();
      if (elementIds.Count == 0 || elementIds.Any(i => doc.Find(i) == null)) throw new Autodesk.Revit.Exceptions.ArgumentException("the elements cannot be grouped");
      var views = elementIds.Select(i => doc.Find(i).OwnerViewId.Value).Distinct().ToList();
      var g = new Group { members = elementIds.ToList(), Category = new Category(views[0] >= 0 ? "Detail Groups" : "Model Groups") };
      if (views.Count == 1) g.OwnerViewId = new ElementId(views[0]);
      doc.Add(g);
      return g;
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
      double run = Math.Sqrt((pntEnd.X - pntStart.X) * (pntEnd.X - pntStart.X) + (pntEnd.Y - pntStart.Y) * (pntEnd.Y - pntStart.Y));
      var o = new Opening { LevelId = wall.LevelId, hostId = wall.Id, cut = run * Math.Abs(pntEnd.Z - pntStart.Z),
                            Category = new Category("Rectangular Straight Wall Opening") };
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
    public FootPrintRoof NewFootPrintRoof(CurveArray footPrint, Level level, RoofType roofType, out ModelCurveArray footPrintToModelCurvesMapping) {
      Journal.Record("Document.NewFootPrintRoof", string.Join(" ", footPrint.items.Select(c => Journal.P(c.a))) + " level " + level.Id + " type " + roofType.Id);
      doc.RequireTransaction();
      if (doc.Find(level.Id) == null) throw new Autodesk.Revit.Exceptions.ArgumentException("the level does not exist in the given document");
      for (int i = 0; i < footPrint.items.Count; i++) {
        XYZ end = footPrint.items[i].b, next = footPrint.items[(i + 1) % footPrint.items.Count].a;
        if (Math.Abs(end.X - next.X) + Math.Abs(end.Y - next.Y) > 1e-9)
          throw new Autodesk.Revit.Exceptions.ArgumentException("the footprint is not a closed loop");
      }
      var r = new FootPrintRoof { typeId = roofType.Id, LevelId = level.Id, Category = new Category("Roofs") };
      doc.Add(r);
      foreach (var c in footPrint.items) r.edges.items.Add(new ModelCurve { GeometryCurve = c, Id = new ElementId(doc.NextId()) });
      r.Stored("Base Offset From Level", 0);
      r.Quantities();
      r.ModelParameters();
      footPrintToModelCurvesMapping = r.edges;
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

namespace OmbixStandIn {
  using System.Globalization;
  using System.Text;
  using Autodesk.Revit.DB;
  using Autodesk.Revit.DB.Architecture;

  // The tests' view of what a document holds: every element that is not a
  // type, with its class, name, level, category, the box it occupies in
  // millimetres and what Revit measures of it (lengths in mm, areas in m²,
  // volumes in m³), as one JSON text.
  public static class ModelView {
    const double Mm = 304.8;

    static string N(double v) { return v.ToString("R", CultureInfo.InvariantCulture); }
    // A JSON string.
    public static string Q(string s) {
      var b = new StringBuilder("\"");
      foreach (char c in s ?? "") {
        if (c == '"' || c == '\\') b.Append('\\').Append(c);
        else if (c < 0x20) b.Append("\\u").Append(((int)c).ToString("x4"));
        else b.Append(c);
      }
      return b.Append('"').ToString();
    }
    static string P(XYZ p) { return "[" + N(Math.Round(p.X * Mm, 6)) + "," + N(Math.Round(p.Y * Mm, 6)) + "," + N(Math.Round(p.Z * Mm, 6)) + "]"; }

    static string Hex(Color c) { return "#" + c.Red.ToString("x2") + c.Green.ToString("x2") + c.Blue.ToString("x2"); }

    public static string Json(Document d) {
      var items = new List<string>();
      foreach (var e in d.elements) {
        if (e is ElementType || e is SketchPlane || e is LinePatternElement || e is FillPatternElement) continue;
        var f = new List<string> { "\"id\":" + Q(e.Id.ToString()), "\"class\":" + Q(e.GetType().Name), "\"name\":" + Q(e.name) };
        if (e.Category != null) f.Add("\"category\":" + Q(e.Category.Name));
        if (e.LevelId.Value >= 0) f.Add("\"level\":" + Q(e.LevelId.ToString()));
        var l = e as Level;
        if (l != null) f.Add("\"elevation\":" + N(Math.Round(l.Elevation * Mm, 6)));
        var box = e.get_BoundingBox(null);
        if (box != null) f.Add("\"min\":" + P(box.Min) + ",\"max\":" + P(box.Max));
        var len = e.LookupParameter("Length");
        if (len != null) f.Add("\"lengthMm\":" + N(Math.Round(len.AsDouble() * Mm, 6)));
        var area = e.LookupParameter("Area");
        if (area != null) f.Add("\"areaM2\":" + N(Math.Round(area.AsDouble() * Mm * Mm / 1e6, 9)));
        var vol = e.LookupParameter("Volume");
        if (vol != null) f.Add("\"volumeM3\":" + N(Math.Round(vol.AsDouble() * Mm * Mm * Mm / 1e9, 9)));
        var ifc = e.LookupParameter("IfcExportAs");
        if (ifc != null && !string.IsNullOrEmpty(ifc.AsString())) f.Add("\"ifc\":" + Q(ifc.AsString()));
        var s = e as Stairs;
        if (s != null) {
          f.Add("\"risers\":" + s.ActualRisersNumber + ",\"riserHeightMm\":" + N(Math.Round(s.ActualRiserHeight * Mm, 6)) +
                ",\"treadDepthMm\":" + N(Math.Round(s.ActualTreadDepth * Mm, 6)) + ",\"runs\":" + s.GetStairsRuns().Count);
          f.Add("\"runRisers\":[" + string.Join(",", d.elements.OfType<StairsRun>().Where(r => r.stairsId.Equals(s.Id)).Select(r => r.ActualRisersNumber)) + "]");
        }
        var roof = e as FootPrintRoof;
        if (roof != null)
          f.Add("\"slopes\":[" + string.Join(",", roof.edges.items.Select(m => N(roof.get_DefinesSlope(m) ? Math.Round(roof.get_SlopeAngle(m), 9) : 0))) + "]");
        var fi = e as FamilyInstance;
        if (fi != null) f.Add("\"symbol\":" + Q(fi.Symbol.name) + (fi.hostId.Value >= 0 ? ",\"host\":" + Q(fi.hostId.ToString()) : ""));
        var fl = e as Floor;
        if (fl != null) f.Add("\"type\":" + Q(fl.FloorType.name) + ",\"thicknessMm\":" + N(Math.Round(fl.FloorType.structure.GetWidth() * Mm, 6)));
        var rl = e as Railing;
        if (rl != null) f.Add("\"heightMm\":" + N(Math.Round(rl.Height * Mm, 6)));
        var dc = e as DetailCurve;
        if (dc != null) {
          var arc = dc.GeometryCurve as Arc;
          if (arc != null) f.Add("\"radiusMm\":" + N(Math.Round(arc.radius * Mm, 6)) + ",\"sweep\":" + N(Math.Round(arc.end - arc.start, 9)));
          if (dc.LineStyle != null) f.Add("\"style\":" + Q(dc.LineStyle.name));
        }
        var view = d.ActiveView;
        Color over;
        if (view != null && view.lineColors.TryGetValue(e.Id.Value, out over)) f.Add("\"color\":" + Q(Hex(over)));
        var g = e as Group;
        if (g != null) f.Add("\"members\":[" + string.Join(",", g.members.Select(m => Q(m.ToString()))) + "]");
        var tn = e as TextNote;
        if (tn != null)
          f.Add("\"text\":" + Q(tn.Text) + ",\"sizeMm\":" + N(Math.Round(tn.Size * Mm, 6)) + ",\"align\":" + Q(tn.HorizontalAlignment.ToString()) +
                ",\"rotation\":" + N(Math.Round(tn.rotation, 9)));
        var fr = e as FilledRegion;
        if (fr != null) {
          var ty = (FilledRegionType)d.Find(fr.typeId);
          var pat = d.Find(ty.ForegroundPatternId);
          f.Add("\"pattern\":" + Q(pat == null ? "" : pat.name));
          var st = d.Find(fr.lineStyle);
          if (st != null) f.Add("\"style\":" + Q(st.name));
        }
        if (e.painted.Count > 0)
          f.Add("\"painted\":{" + string.Join(",", e.painted.OrderBy(kv => kv.Key, StringComparer.Ordinal).Select(kv => Q(kv.Key) + ":" + Q(d.Find(kv.Value).name))) + "}");
        var ds = e as DirectShape;
        if (ds != null)
          f.Add("\"definition\":" + Q(ds.ApplicationDataId) + ",\"solids\":" + ds.solids.Count + ",\"materials\":[" +
                string.Join(",", ds.solids.Select(x => Q(d.Find(x.material) == null ? "" : d.Find(x.material).name))) + "]");
        var vp = e as ViewPlan;
        if (vp != null && vp.GenLevel != null) f.Add("\"viewLevel\":" + Q(vp.GenLevel.Id.ToString()));
        var site = e as SiteLocation;
        if (site != null)
          f.Add("\"latitude\":" + N(Math.Round(site.latitude * 180 / Math.PI, 9)) + ",\"longitude\":" + N(Math.Round(site.longitude * 180 / Math.PI, 9)) +
                ",\"place\":" + Q(site.place));
        var pl = e as ProjectLocation;
        if (pl != null) f.Add("\"angle\":" + N(Math.Round(pl.angle * 180 / Math.PI, 9)));
        var pi = e as ProjectInfo;
        if (pi != null) f.Add("\"address\":" + Q(pi.address) + ",\"lengthUnit\":" + Q(pi.lengthUnit));
        var mat = e as Material;
        if (mat != null) f.Add("\"rgb\":" + Q(Hex(mat.Color)) + ",\"transparency\":" + mat.Transparency);
        var gs = e as GraphicsStyle;
        if (gs != null) {
          var lp = d.Find(gs.pattern);
          f.Add("\"rgb\":" + Q(Hex(gs.color)) + ",\"linePattern\":" + Q(lp == null ? "Solid" : lp.name));
        }
        items.Add("{" + string.Join(",", f) + "}");
      }
      return "[" + string.Join(",", items) + "]";
    }
  }
}

namespace OmbixStandIn {
  // A PNG of one grey, for the stand-in's exported views.
  public static class Png {
    static uint[] table;
    static uint Crc(byte[] data, int from, int count) {
      if (table == null) {
        table = new uint[256];
        for (uint n = 0; n < 256; n++) {
          uint c = n;
          for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
          table[n] = c;
        }
      }
      uint crc = 0xFFFFFFFFu;
      for (int i = from; i < from + count; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
      return crc ^ 0xFFFFFFFFu;
    }
    static void Be(System.IO.Stream s, uint v) { s.WriteByte((byte)(v >> 24)); s.WriteByte((byte)(v >> 16)); s.WriteByte((byte)(v >> 8)); s.WriteByte((byte)v); }
    static void Chunk(System.IO.Stream s, string type, byte[] data) {
      Be(s, (uint)data.Length);
      var body = new byte[4 + data.Length];
      System.Text.Encoding.ASCII.GetBytes(type).CopyTo(body, 0);
      data.CopyTo(body, 4);
      s.Write(body, 0, body.Length);
      Be(s, Crc(body, 0, body.Length));
    }
    public static byte[] Plain(int width, int height, byte grey) {
      var raw = new byte[(width * 3 + 1) * height];
      for (int y = 0; y < height; y++)
        for (int x = 0; x < width * 3; x++) raw[y * (width * 3 + 1) + 1 + x] = grey;
      uint a = 1, b = 0;
      foreach (var v in raw) { a = (a + v) % 65521; b = (b + a) % 65521; }
      var z = new System.IO.MemoryStream();
      z.WriteByte(0x78); z.WriteByte(0x9C);
      using (var d = new System.IO.Compression.DeflateStream(z, System.IO.Compression.CompressionMode.Compress, true)) d.Write(raw, 0, raw.Length);
      Be(z, (b << 16) | a);
      var png = new System.IO.MemoryStream();
      png.Write(new byte[] { 137, 80, 78, 71, 13, 10, 26, 10 }, 0, 8);
      var ihdr = new System.IO.MemoryStream();
      Be(ihdr, (uint)width); Be(ihdr, (uint)height);
      ihdr.Write(new byte[] { 8, 2, 0, 0, 0 }, 0, 5);
      Chunk(png, "IHDR", ihdr.ToArray());
      Chunk(png, "IDAT", z.ToArray());
      Chunk(png, "IEND", new byte[0]);
      return png.ToArray();
    }
  }
}
