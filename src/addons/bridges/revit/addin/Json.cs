// The add-in's own JSON: a reader into plain values (JsonObject, List<object>,
// string, double, bool, null) and a compact writer. Numbers are doubles, a
// repeated member keeps its last value, and objects are written with their
// members in code-point order of their names, "<", ">", "&", U+2028 and
// U+2029 escaped, as the helper writes them. Used from any thread; every
// call works on its own data.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace OmbixArvel.Revit.Core {
  public sealed class JsonObject : Dictionary<string, object> {
    public JsonObject() : base(StringComparer.Ordinal) {}

    public object Get(string name) {
      object v;
      return TryGetValue(name, out v) ? v : null;
    }
    public string Text(string name) { return Get(name) as string; }
  }

  public sealed class JsonException : Exception {
    public JsonException(string message) : base(message) {}
  }

  public static class Json {
    const int MaxDepth = 512;

    // Reads exactly one value; anything but white space after it is an error.
    public static object Parse(string text) {
      var r = new Reader(text);
      r.Space();
      object v = r.Value(0);
      r.Space();
      if (r.pos != text.Length) throw new JsonException("trailing data");
      return v;
    }

    // Reads one value and says whether only white space follows it.
    public static object ParseFirst(string text, out bool trailing) {
      var r = new Reader(text);
      r.Space();
      object v = r.Value(0);
      r.Space();
      trailing = r.pos != text.Length;
      return v;
    }

    sealed class Reader {
      readonly string s;
      internal int pos;
      internal Reader(string text) { s = text; }

      JsonException Fail(string what) { return new JsonException(what + " at " + pos); }

      internal void Space() {
        while (pos < s.Length && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) pos++;
      }

      internal object Value(int depth) {
        if (depth > MaxDepth) throw Fail("too deep");
        if (pos >= s.Length) throw Fail("unexpected end");
        char c = s[pos];
        switch (c) {
          case '{': return Obj(depth);
          case '[': return Arr(depth);
          case '"': return Str();
          case 't': Word("true"); return true;
          case 'f': Word("false"); return false;
          case 'n': Word("null"); return null;
          default:
            if (c == '-' || (c >= '0' && c <= '9')) return Num();
            throw Fail("unexpected character");
        }
      }

      void Word(string w) {
        if (string.CompareOrdinal(s, pos, w, 0, w.Length) != 0) throw Fail("bad literal");
        pos += w.Length;
      }

      object Obj(int depth) {
        var o = new JsonObject();
        pos++;
        Space();
        if (pos < s.Length && s[pos] == '}') { pos++; return o; }
        for (;;) {
          Space();
          if (pos >= s.Length || s[pos] != '"') throw Fail("expected a member name");
          string name = Str();
          Space();
          if (pos >= s.Length || s[pos] != ':') throw Fail("expected ':'");
          pos++;
          Space();
          o[name] = Value(depth + 1);
          Space();
          if (pos >= s.Length) throw Fail("unexpected end");
          if (s[pos] == ',') { pos++; continue; }
          if (s[pos] == '}') { pos++; return o; }
          throw Fail("expected ',' or '}'");
        }
      }

      object Arr(int depth) {
        var a = new List<object>();
        pos++;
        Space();
        if (pos < s.Length && s[pos] == ']') { pos++; return a; }
        for (;;) {
          Space();
          a.Add(Value(depth + 1));
          Space();
          if (pos >= s.Length) throw Fail("unexpected end");
          if (s[pos] == ',') { pos++; continue; }
          if (s[pos] == ']') { pos++; return a; }
          throw Fail("expected ',' or ']'");
        }
      }

      int Hex4() {
        if (pos + 4 > s.Length) throw Fail("short escape");
        int v = 0;
        for (int i = 0; i < 4; i++) {
          char h = s[pos++];
          int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (d < 0) throw Fail("bad escape");
          v = v * 16 + d;
        }
        return v;
      }

      string Str() {
        pos++;
        var b = new StringBuilder();
        for (;;) {
          if (pos >= s.Length) throw Fail("unterminated text");
          char c = s[pos++];
          if (c == '"') return b.ToString();
          if (c < 0x20) throw Fail("control character in text");
          if (char.IsSurrogate(c)) {
            // Only whole pairs: a lone half is not a character.
            if (char.IsHighSurrogate(c) && pos < s.Length && char.IsLowSurrogate(s[pos])) { b.Append(c).Append(s[pos++]); continue; }
            throw Fail("lone surrogate");
          }
          if (c != '\\') { b.Append(c); continue; }
          if (pos >= s.Length) throw Fail("unterminated escape");
          char e = s[pos++];
          switch (e) {
            case '"': b.Append('"'); break;
            case '\\': b.Append('\\'); break;
            case '/': b.Append('/'); break;
            case 'b': b.Append('\b'); break;
            case 'f': b.Append('\f'); break;
            case 'n': b.Append('\n'); break;
            case 'r': b.Append('\r'); break;
            case 't': b.Append('\t'); break;
            case 'u': {
              int u = Hex4();
              if (u >= 0xD800 && u <= 0xDBFF) {
                if (pos + 6 > s.Length || s[pos] != '\\' || s[pos + 1] != 'u') throw Fail("lone surrogate");
                pos += 2;
                int lo = Hex4();
                if (lo < 0xDC00 || lo > 0xDFFF) throw Fail("lone surrogate");
                b.Append((char)u).Append((char)lo);
              } else if (u >= 0xDC00 && u <= 0xDFFF) {
                throw Fail("lone surrogate");
              } else {
                b.Append((char)u);
              }
              break;
            }
            default: throw Fail("bad escape");
          }
        }
      }

      object Num() {
        int start = pos;
        if (s[pos] == '-') pos++;
        if (pos >= s.Length) throw Fail("bad number");
        if (s[pos] == '0') {
          pos++;
        } else if (s[pos] >= '1' && s[pos] <= '9') {
          while (pos < s.Length && char.IsDigit(s[pos]) && s[pos] < 128) pos++;
        } else {
          throw Fail("bad number");
        }
        if (pos < s.Length && s[pos] == '.') {
          pos++;
          int d = pos;
          while (pos < s.Length && s[pos] >= '0' && s[pos] <= '9') pos++;
          if (pos == d) throw Fail("bad number");
        }
        if (pos < s.Length && (s[pos] == 'e' || s[pos] == 'E')) {
          pos++;
          if (pos < s.Length && (s[pos] == '+' || s[pos] == '-')) pos++;
          int d = pos;
          while (pos < s.Length && s[pos] >= '0' && s[pos] <= '9') pos++;
          if (pos == d) throw Fail("bad number");
        }
        double v = double.Parse(s.Substring(start, pos - start), NumberStyles.Float, CultureInfo.InvariantCulture);
        if (double.IsInfinity(v)) throw Fail("number out of range");
        return v;
      }
    }

    // --- writing -------------------------------------------------------------

    // Orders names by code point, which is the byte order of their UTF-8.
    public static int CompareNames(string a, string b) {
      int i = 0, j = 0;
      while (i < a.Length && j < b.Length) {
        int x = CodePointAt(a, ref i), y = CodePointAt(b, ref j);
        if (x != y) return x < y ? -1 : 1;
      }
      return (a.Length - i).CompareTo(b.Length - j);
    }

    public static int CodePointAt(string s, ref int i) {
      char c = s[i];
      if (char.IsHighSurrogate(c) && i + 1 < s.Length && char.IsLowSurrogate(s[i + 1])) {
        int v = char.ConvertToUtf32(c, s[i + 1]);
        i += 2;
        return v;
      }
      i++;
      return c;
    }

    public static string Write(object v) {
      var b = new StringBuilder();
      Append(b, v);
      return b.ToString();
    }

    public static void Append(StringBuilder b, object v) {
      if (v == null) { b.Append("null"); return; }
      if (v is bool) { b.Append((bool)v ? "true" : "false"); return; }
      if (v is string) { AppendString(b, (string)v); return; }
      if (v is double || v is int || v is long || v is float) { b.Append(Number(Convert.ToDouble(v, CultureInfo.InvariantCulture))); return; }
      var o = v as IDictionary<string, object>;
      if (o != null) {
        var names = new List<string>(o.Keys);
        names.Sort(CompareNames);
        b.Append('{');
        for (int i = 0; i < names.Count; i++) {
          if (i > 0) b.Append(',');
          AppendString(b, names[i]);
          b.Append(':');
          Append(b, o[names[i]]);
        }
        b.Append('}');
        return;
      }
      var a = v as System.Collections.IEnumerable;
      if (a != null) {
        b.Append('[');
        bool first = true;
        foreach (var x in a) {
          if (!first) b.Append(',');
          first = false;
          Append(b, x);
        }
        b.Append(']');
        return;
      }
      throw new JsonException("cannot write a " + v.GetType().Name);
    }

    public static void AppendString(StringBuilder b, string s) {
      b.Append('"');
      foreach (char c in s) {
        switch (c) {
          case '"': b.Append("\\\""); break;
          case '\\': b.Append("\\\\"); break;
          case '\n': b.Append("\\n"); break;
          case '\r': b.Append("\\r"); break;
          case '\t': b.Append("\\t"); break;
          case '\b': b.Append("\\b"); break;
          case '\f': b.Append("\\f"); break;
          default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\u2028' || c == '\u2029')
              b.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
            else
              b.Append(c);
            break;
        }
      }
      b.Append('"');
    }

    // --- numbers ---------------------------------------------------------------

    // The shortest digits that read back as v: v = 0.digits * 10^point.
    static void Decompose(double v, out string digits, out int point) {
      double a = Math.Abs(v);
      if (a == 0) { digits = "0"; point = 1; return; }
      string e = null;
      for (int p = 1; p <= 17; p++) {
        e = a.ToString("E" + (p - 1), CultureInfo.InvariantCulture);
        if (double.Parse(e, CultureInfo.InvariantCulture) == a) break;
      }
      int ei = e.IndexOf('E');
      string mant = e.Substring(0, ei).Replace(".", "");
      int exp = int.Parse(e.Substring(ei + 1), CultureInfo.InvariantCulture);
      mant = mant.TrimEnd('0');
      if (mant.Length == 0) mant = "0";
      digits = mant;
      point = exp + 1;
    }

    static string Fixed(bool neg, string d, int point) {
      var b = new StringBuilder(neg ? "-" : "");
      if (point <= 0) b.Append("0.").Append('0', -point).Append(d);
      else if (point >= d.Length) b.Append(d).Append('0', point - d.Length);
      else b.Append(d, 0, point).Append('.').Append(d, point, d.Length - point);
      return b.ToString();
    }

    static string Exp(bool neg, string d, int point, bool twoDigits) {
      var b = new StringBuilder(neg ? "-" : "");
      b.Append(d[0]);
      if (d.Length > 1) b.Append('.').Append(d, 1, d.Length - 1);
      int exp = point - 1;
      b.Append('e').Append(exp < 0 ? '-' : '+');
      int a = Math.Abs(exp);
      if (a < 10 && twoDigits) b.Append('0');
      b.Append(a.ToString(CultureInfo.InvariantCulture));
      return b.ToString();
    }

    static bool Negative(double v) { return v < 0 || (v == 0 && 1 / v < 0); }

    // A number as JSON: plain decimals, exponent form below 1e-6 and from 1e21.
    public static string Number(double v) {
      if (double.IsNaN(v) || double.IsInfinity(v)) throw new JsonException("a number that JSON cannot hold");
      string d;
      int point;
      Decompose(v, out d, out point);
      double a = Math.Abs(v);
      if (a != 0 && (a < 1e-6 || a >= 1e21)) return Exp(Negative(v), d, point, false);
      return Fixed(Negative(v), d, point);
    }

    // A number as breach messages show it: the shortest form, exponent form
    // when the decimal exponent is below -4 or at least 6 (1e+07).
    public static string Short(double v) {
      if (double.IsNaN(v)) return "NaN";
      if (double.IsInfinity(v)) return v < 0 ? "-Inf" : "+Inf";
      string d;
      int point;
      Decompose(v, out d, out point);
      int exp = d == "0" ? 0 : point - 1;
      if (exp < -4 || exp >= 6) return Exp(Negative(v), d, point, true);
      return Fixed(Negative(v), d, point);
    }
  }
}
