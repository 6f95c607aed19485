// The bridge protocol as the add-in speaks it: the tool list, the protocol
// schema carried inside this assembly, the checks a request passes before it
// runs, and the failure answers. Read-only after construction; any thread.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace OmbixArvel.Revit.Core {
  // A failure the add-in answers with (code, message, details).
  public sealed class Refusal : Exception {
    public readonly string Code;
    public readonly JsonObject Details;
    public Refusal(string code, string message, JsonObject details = null) : base(message) {
      Code = code;
      Details = details;
    }
  }

  public sealed class Request {
    public string Id;
    public string Tool;
    public JsonObject Args;
    public bool Confirmed;
  }

  public static class Protocol {
    public static readonly string[] ToolNames = {
      "create_level", "create_wall", "add_opening", "create_room", "add_dimension", "list_entities",
      "get_geometry_summary", "undo", "export", "create_roof", "create_stair", "create_slab", "place_component",
      "finish_model", "apply_material", "create_layer", "draw_polyline", "draw_circle", "add_text", "add_hatch",
      "query_drawing", "modify_entities", "delete_entities", "render_scenes", "takeoff", "classify", "create_column",
      "create_beam", "create_footing"};

    // The tools that an older helper does not know; it refuses a hello that
    // names them.
    public static readonly string[] NewerTools = {
      "place_component", "finish_model", "apply_material", "render_scenes", "takeoff", "classify", "create_column",
      "create_beam", "create_footing", "create_layer", "draw_polyline", "draw_circle", "add_text", "add_hatch",
      "query_drawing", "modify_entities", "delete_entities"};

    public static bool IsTool(string name) { return name != null && Array.IndexOf(ToolNames, name) >= 0; }

    // 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
    public static bool ValidId(string id) {
      if (id == null || id.Length < 1 || id.Length > 64) return false;
      foreach (char c in id) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
      }
      return true;
    }

    // The id an answer carries: the request's own when it is a valid one.
    public static string AnswerId(object message) {
      var o = message as JsonObject;
      string id = o == null ? null : o.Text("id");
      return ValidId(id) ? id : "unknown";
    }

    public static string Failure(string id, string tool, string code, string message, JsonObject details = null) {
      return Json.Write(FailureValue(id, tool, code, message, details));
    }

    public static JsonObject FailureValue(string id, string tool, string code, string message, JsonObject details = null) {
      message = Cut(message, 2000);
      var error = new JsonObject { { "code", code }, { "message", message } };
      if (details != null && details.Count > 0) error["details"] = details;
      var f = new JsonObject { { "v", 1.0 }, { "id", id }, { "ok", false }, { "error", error } };
      if (IsTool(tool)) f["tool"] = tool;
      return f;
    }

    // At most max code points, never half of a pair.
    public static string Cut(string s, int max) {
      int n = 0;
      for (int i = 0; i < s.Length; i++, n++) {
        if (n == max) return s.Substring(0, i);
        if (char.IsHighSurrogate(s[i]) && i + 1 < s.Length && char.IsLowSurrogate(s[i + 1])) i++;
      }
      return s;
    }

    public static JsonObject Success(string id, string tool, JsonObject result, JsonObject summary = null) {
      var s = new JsonObject { { "v", 1.0 }, { "id", id }, { "ok", true }, { "tool", tool }, { "result", result } };
      if (summary != null) s["summary"] = summary;
      return s;
    }

    public static JsonObject Details(string name, object value) { return new JsonObject { { name, value } }; }
  }

  public sealed class Validator {
    public readonly Schema RequestSchema, ResponseSchema, HelloSchema;
    readonly Dictionary<string, string> destructive = new Dictionary<string, string>(StringComparer.Ordinal);

    public Validator(string document) {
      var doc = Json.Parse(document) as JsonObject;
      if (doc == null) throw new InvalidDataException("protocol schema: not an object");
      object version = doc.Get("protocolVersion");
      if (!(version is double) || (double)version != 1 || doc.Text("units") != "mm")
        throw new InvalidDataException("protocol schema is not version 1 in mm");
      RequestSchema = Schema.Compile(doc.Get("request"));
      ResponseSchema = Schema.Compile(doc.Get("response"));
      HelloSchema = Schema.Compile(doc.Get("hello"));
      var tools = doc.Get("tools") as List<object>;
      var args = new HashSet<string>(StringComparer.Ordinal);
      if (tools != null) {
        foreach (var t in tools) {
          var entry = t as JsonObject;
          if (entry == null || entry.Text("name") == null) continue;
          destructive[entry.Text("name")] = entry.Text("destructive") ?? "";
          if (entry.Get("args") is JsonObject) args.Add(entry.Text("name"));
        }
      }
      foreach (var name in Protocol.ToolNames)
        if (!args.Contains(name)) throw new InvalidDataException("protocol schema lacks tool " + name);
    }

    // The copy of the helper's schema that this assembly carries.
    public static Validator Embedded() {
      using (var s = typeof(Validator).Assembly.GetManifestResourceStream("protocol.schema.json"))
      using (var r = new StreamReader(s, new UTF8Encoding(false))) {
        return new Validator(r.ReadToEnd());
      }
    }

    public string Destructive(string tool) {
      string d;
      return destructive.TryGetValue(tool, out d) ? d : "";
    }

    // A request as the helper's hub passes it on, checked as the helper
    // checks it: the first failing step decides.
    public Request ParseRequest(object message) {
      var o = message as JsonObject;
      if (o == null) throw new Refusal("invalid_request", "message must be a JSON object");
      object v = o.Get("v");
      if (!(v is double) || (double)v != 1)
        throw new Refusal("unsupported_version", "protocol version is not supported", Protocol.Details("supported", 1.0));
      string tool = o.Text("tool");
      if (!Protocol.IsTool(tool)) throw new Refusal("unsupported_tool", "unknown tool");
      var breach = RequestSchema.Check(o);
      if (breach != null) {
        string code = breach.Path.Length >= 4 && breach.Path.StartsWith("args", StringComparison.Ordinal) ? "invalid_args" : "invalid_request";
        throw new Refusal(code, breach.Text);
      }
      return new Request { Id = o.Text("id"), Tool = tool, Args = o.Get("args") as JsonObject ?? new JsonObject(),
                           Confirmed = o.Get("confirmed") is bool && (bool)o.Get("confirmed") };
    }
  }
}
