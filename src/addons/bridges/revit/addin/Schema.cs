// The protocol schema's checking engine: the twenty keywords of the helper's
// JSON-Schema subset, the first breach with its path, and the choice among
// alternatives by the branch that names the value ("tool", "shape"), so that
// a wrong call is reported against the shape of the tool it names. Compiled
// once; checks may run on any thread (the pattern cache has its own lock).
using System;
using System.Collections.Generic;
using System.Text;
using System.Text.RegularExpressions;

namespace OmbixArvel.Revit.Core {
  public sealed class Violation {
    public string Path;
    public string Message;
    public string Text { get { return Path.Length == 0 ? Message : Path + ": " + Message; } }
  }

  public sealed class Schema {
    static readonly string[] keywords = {
      "type", "properties", "required", "additionalProperties", "items", "minItems", "maxItems", "enum", "const",
      "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "minLength", "maxLength", "pattern", "anyOf",
      "description", "title", "default"};

    enum Additional { Admit, Forbid, Check }

    string badKeyword;
    List<Schema> anyOf;  // a null branch admits every value
    string typeName;
    bool hasConst;
    object constValue;
    List<object> enumValues;
    double? minimum, maximum, exclusiveMinimum, exclusiveMaximum, minItems, maxItems, minLength, maxLength;
    readonly List<string> required = new List<string>();
    Dictionary<string, Schema> properties;  // a null entry falls to additionalProperties
    Additional additional = Additional.Admit;
    Schema additionalSchema;
    Schema items;
    string pattern;
    readonly List<KeyValuePair<string, object>> discriminators = new List<KeyValuePair<string, object>>();

    Schema() {}

    // A node from a schema object; null for anything that is not an object.
    public static Schema Compile(object node) {
      var o = node as JsonObject;
      if (o == null) return null;
      var s = new Schema();
      foreach (var name in o.Keys) {
        if (Array.IndexOf(keywords, name) < 0 && (s.badKeyword == null || Json.CompareNames(name, s.badKeyword) < 0))
          s.badKeyword = name;
      }
      var any = o.Get("anyOf") as List<object>;
      if (any != null) {
        s.anyOf = new List<Schema>();
        foreach (var b in any) s.anyOf.Add(Compile(b));
      }
      s.typeName = o.Get("type") as string;
      if (o.ContainsKey("const")) { s.hasConst = true; s.constValue = o["const"]; }
      s.enumValues = o.Get("enum") as List<object>;
      s.minimum = Num(o, "minimum");
      s.maximum = Num(o, "maximum");
      s.exclusiveMinimum = Num(o, "exclusiveMinimum");
      s.exclusiveMaximum = Num(o, "exclusiveMaximum");
      s.minItems = Num(o, "minItems");
      s.maxItems = Num(o, "maxItems");
      s.minLength = Num(o, "minLength");
      s.maxLength = Num(o, "maxLength");
      var req = o.Get("required") as List<object>;
      if (req != null) {
        foreach (var r in req) {
          var t = r as string;
          if (t != null && !s.required.Contains(t)) s.required.Add(t);
        }
        s.required.Sort(Json.CompareNames);
      }
      var props = o.Get("properties") as JsonObject;
      if (props != null) {
        s.properties = new Dictionary<string, Schema>(StringComparer.Ordinal);
        var names = new List<string>(props.Keys);
        names.Sort(Json.CompareNames);
        foreach (var name in names) {
          var p = Compile(props[name]);
          s.properties[name] = p;
          if (p != null && p.anyOf == null && p.hasConst && name != "v" && name != "ok")
            s.discriminators.Add(new KeyValuePair<string, object>(name, p.constValue));
        }
      }
      object ap;
      if (o.TryGetValue("additionalProperties", out ap)) {
        if (ap is bool && !(bool)ap) s.additional = Additional.Forbid;
        else if (ap is JsonObject) { s.additional = Additional.Check; s.additionalSchema = Compile(ap); }
      }
      if (o.Get("items") is JsonObject) s.items = Compile(o["items"]);
      s.pattern = o.Get("pattern") as string;
      return s;
    }

    static double? Num(JsonObject o, string name) {
      object v = o.Get(name);
      return v is double ? (double?)(double)v : null;
    }

    // The first breach of value, or null when it passes.
    public Violation Check(object value) { return Check(value, this, null); }

    // --- paths, built only when a breach is reported -------------------------

    sealed class Seg {
      public Seg Parent;
      public string Name;
      public int Index = -1;
    }

    static string PathText(Seg p) {
      var segs = new List<Seg>();
      for (; p != null; p = p.Parent) segs.Add(p);
      var b = new StringBuilder();
      for (int i = segs.Count - 1; i >= 0; i--) {
        if (segs[i].Index >= 0) b.Append('[').Append(segs[i].Index).Append(']');
        else {
          if (b.Length > 0) b.Append('.');
          b.Append(segs[i].Name);
        }
      }
      return b.ToString();
    }

    static Violation Breach(Seg path, string message) { return new Violation { Path = PathText(path), Message = message }; }

    // --- values ----------------------------------------------------------------

    static string KindOf(object v) {
      if (v == null) return "null";
      if (v is bool) return "boolean";
      if (v is double) {
        double d = (double)v;
        return !double.IsInfinity(d) && Math.Floor(d) == d ? "integer" : "number";
      }
      if (v is JsonObject) return "object";
      if (v is List<object>) return "array";
      return "string";
    }

    static bool KindMatches(string want, string have) {
      if (want == have) return want == "null" || want == "boolean" || want == "integer" || want == "number" ||
                                want == "object" || want == "array" || want == "string";
      return want == "number" && have == "integer";
    }

    public static bool Equal(object a, object b) {
      if (a is double && b is double) return (double)a == (double)b;
      if (a == null || b == null) return a == null && b == null;
      if (a is bool && b is bool) return (bool)a == (bool)b;
      var sa = a as string;
      if (sa != null) return b is string && string.Equals(sa, (string)b, StringComparison.Ordinal);
      var la = a as List<object>;
      if (la != null) {
        var lb = b as List<object>;
        if (lb == null || lb.Count != la.Count) return false;
        for (int i = 0; i < la.Count; i++)
          if (!Equal(la[i], lb[i])) return false;
        return true;
      }
      var oa = a as JsonObject;
      if (oa != null) {
        var ob = b as JsonObject;
        if (ob == null || ob.Count != oa.Count) return false;
        foreach (var kv in oa) {
          object other;
          if (!ob.TryGetValue(kv.Key, out other) || !Equal(kv.Value, other)) return false;
        }
        return true;
      }
      return false;
    }

    static string Plain(object v) {
      if (v is string) return (string)v;
      if (v is double) return Json.Short((double)v);
      if (v is bool) return (bool)v ? "true" : "false";
      return Json.Write(v);
    }

    static int RuneCount(string s) {
      int n = 0;
      for (int i = 0; i < s.Length; i++) {
        if (char.IsHighSurrogate(s[i]) && i + 1 < s.Length && char.IsLowSurrogate(s[i + 1])) i++;
        n++;
      }
      return n;
    }

    static string Quote(string s) {
      var b = new StringBuilder("\"");
      foreach (char c in s) {
        if (c == '"' || c == '\\') b.Append('\\').Append(c);
        else if (c == '\n') b.Append("\\n");
        else if (c == '\t') b.Append("\\t");
        else if (c == '\r') b.Append("\\r");
        else if (c < 0x20 || c == 0x7f) b.Append("\\x").Append(((int)c).ToString("x2"));
        else b.Append(c);
      }
      return b.Append('"').ToString();
    }

    // --- patterns ----------------------------------------------------------------

    static readonly object cacheLock = new object();
    static readonly Dictionary<string, Regex> cache = new Dictionary<string, Regex>(StringComparer.Ordinal);

    // The schema's patterns are RE2 syntax searched anywhere in the text. In
    // .NET "$" also matches before a final line feed, so outside classes it
    // becomes the end of the text itself.
    internal static string Translate(string p) {
      var b = new StringBuilder();
      bool inClass = false;
      for (int i = 0; i < p.Length; i++) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.Length) {
          b.Append(c).Append(p[++i]);
          continue;
        }
        if (inClass) {
          if (c == ']') inClass = false;
          b.Append(c);
          continue;
        }
        if (c == '[') {
          inClass = true;
          b.Append(c);
          if (i + 1 < p.Length && p[i + 1] == '^') b.Append(p[++i]);
          if (i + 1 < p.Length && p[i + 1] == ']') { b.Append("\\]"); i++; }
          continue;
        }
        if (c == '$') { b.Append("\\z"); continue; }
        b.Append(c);
      }
      return b.ToString();
    }

    static Regex Pattern(string text) {
      lock (cacheLock) {
        Regex re;
        if (cache.TryGetValue(text, out re)) return re;
        try {
          re = new Regex(Translate(text), RegexOptions.CultureInvariant);
        } catch (ArgumentException) {
          return null;  // not kept: it fails again on its next use
        }
        cache[text] = re;
        return re;
      }
    }

    // --- checking ----------------------------------------------------------------

    static bool Discriminates(Schema b, object v) {
      if (b == null) return false;
      if (b.anyOf != null) {
        foreach (var sub in b.anyOf)
          if (Discriminates(sub, v)) return true;
        return false;
      }
      if (b.discriminators.Count == 0) return false;
      var o = (JsonObject)v;
      foreach (var d in b.discriminators) {
        object m;
        if (!o.TryGetValue(d.Key, out m) || !Equal(m, d.Value)) return false;
      }
      return true;
    }

    static Violation CheckAnyOf(object v, Schema n, Seg path) {
      Schema remembered = null;
      foreach (var b in n.anyOf) {
        if (b == null) return null;
        if (Check(v, b, path) == null) return null;
        if (remembered == null && v is JsonObject && Discriminates(b, v)) remembered = b;
      }
      if (remembered != null) return Check(v, remembered, path);
      return Breach(path, "matches none of the allowed shapes");
    }

    static Violation CheckObject(JsonObject o, Schema n, Seg path) {
      foreach (var name in n.required) {
        if (!o.ContainsKey(name)) return Breach(new Seg { Parent = path, Name = name }, "is required");
      }
      var names = new List<string>(o.Keys);
      names.Sort(Json.CompareNames);
      foreach (var name in names) {
        var seg = new Seg { Parent = path, Name = name };
        Schema p = null;
        if (n.properties != null) n.properties.TryGetValue(name, out p);
        Violation bad = null;
        if (p != null) bad = Check(o[name], p, seg);
        else if (n.additional == Additional.Forbid) bad = Breach(seg, "is not allowed");
        else if (n.additional == Additional.Check) bad = Check(o[name], n.additionalSchema, seg);
        if (bad != null) return bad;
      }
      return null;
    }

    static Violation Check(object v, Schema n, Seg path) {
      if (n == null) return null;
      if (n.badKeyword != null) return Breach(path, "schema uses unsupported keyword " + Quote(n.badKeyword));
      if (n.anyOf != null) return CheckAnyOf(v, n, path);
      string kind = KindOf(v);
      if (n.typeName != null && !KindMatches(n.typeName, kind)) return Breach(path, "must be " + n.typeName);
      if (n.hasConst && !Equal(v, n.constValue)) return Breach(path, "must be " + Plain(n.constValue));
      if (n.enumValues != null) {
        bool any = false;
        foreach (var e in n.enumValues) {
          if (Equal(v, e)) { any = true; break; }
        }
        if (!any) return Breach(path, "is not an allowed value");
      }
      switch (kind) {
        case "integer":
        case "number": {
          double d = (double)v;
          if (n.minimum.HasValue && d < n.minimum.Value) return Breach(path, "must be at least " + Json.Short(n.minimum.Value));
          if (n.maximum.HasValue && d > n.maximum.Value) return Breach(path, "must be at most " + Json.Short(n.maximum.Value));
          if (n.exclusiveMinimum.HasValue && d <= n.exclusiveMinimum.Value)
            return Breach(path, "must be greater than " + Json.Short(n.exclusiveMinimum.Value));
          if (n.exclusiveMaximum.HasValue && d >= n.exclusiveMaximum.Value)
            return Breach(path, "must be less than " + Json.Short(n.exclusiveMaximum.Value));
          return null;
        }
        case "object": return CheckObject((JsonObject)v, n, path);
        case "array": {
          var a = (List<object>)v;
          if (n.minItems.HasValue && a.Count < n.minItems.Value) return Breach(path, "has too few items");
          if (n.maxItems.HasValue && a.Count > n.maxItems.Value) return Breach(path, "has too many items");
          if (n.items != null) {
            for (int i = 0; i < a.Count; i++) {
              var bad = Check(a[i], n.items, new Seg { Parent = path, Index = i });
              if (bad != null) return bad;
            }
          }
          return null;
        }
        case "string": {
          var s = (string)v;
          if (n.minLength.HasValue || n.maxLength.HasValue) {
            int len = RuneCount(s);
            if (n.minLength.HasValue && len < n.minLength.Value) return Breach(path, "is too short");
            if (n.maxLength.HasValue && len > n.maxLength.Value) return Breach(path, "is too long");
          }
          if (n.pattern != null) {
            var re = Pattern(n.pattern);
            if (re == null) return Breach(path, "schema pattern is invalid");
            if (!re.IsMatch(s)) return Breach(path, "has the wrong format");
          }
          return null;
        }
        default: return null;
      }
    }
  }
}
