// The add-in's connection to the helper's hub, without any Revit type: it
// finds bridge.json (read again before every attempt), authenticates as a
// bridge, says hello, and serves the hub's requests one line at a time,
// handing each to Revit's main thread through the Dispatcher. One
// background thread owns the socket; Status and Connect may be called from
// any thread.
using System;
using System.Collections.Generic;
using System.IO;
using System.Net.Sockets;
using System.Text;
using System.Threading;

namespace OmbixArvel.Revit.Core {
  public sealed class BridgeFile {
    public string Host, Token, ExportDir, Origin, Path, Bytes;
    public int Port;

    static readonly string[] folders = { "Ombix App", "Ombix Arvel", "Ombix CAD" };

    // The state base: %LOCALAPPDATA%, else <home>\AppData\Local.
    public static string StateBase() {
      string local = Environment.GetEnvironmentVariable("LOCALAPPDATA");
      if (!string.IsNullOrEmpty(local)) return local;
      string home = Environment.GetEnvironmentVariable("USERPROFILE");
      if (string.IsNullOrEmpty(home)) home = Environment.GetFolderPath(Environment.SpecialFolder.UserProfile);
      return System.IO.Path.Combine(home, "AppData", "Local");
    }

    // The first state folder that holds a bridge.json, or the first of them.
    public static string Locate() {
      string b = StateBase();
      foreach (var f in folders) {
        string p = System.IO.Path.Combine(b, f, "bridge.json");
        if (File.Exists(p)) return p;
      }
      return System.IO.Path.Combine(b, folders[0], "bridge.json");
    }

    // The bridge file, or null with the reason: "helper not running" when
    // there is none, "bad bridge file" when it cannot serve.
    public static BridgeFile Read(out string problem) {
      problem = null;
      string path = Locate();
      string text;
      try {
        text = File.ReadAllText(path, new UTF8Encoding(false));
      } catch (Exception e) when (e is IOException || e is UnauthorizedAccessException) {
        problem = "helper not running";
        return null;
      }
      JsonObject o;
      try {
        o = Json.Parse(text) as JsonObject;
      } catch (JsonException) {
        o = null;
      }
      if (o == null) { problem = "bad bridge file"; return null; }
      var f = new BridgeFile { Path = path, Bytes = text };
      foreach (var kv in o) {
        // Member names are matched without regard to case, as the helper reads them.
        switch (kv.Key.ToLowerInvariant()) {
          case "host": f.Host = kv.Value as string; break;
          case "port": if (kv.Value is double) f.Port = (int)Math.Min(65536, Math.Max(0, (double)kv.Value)); break;
          case "token": f.Token = kv.Value as string; break;
          case "exportdir": f.ExportDir = kv.Value as string; break;
          case "origin": f.Origin = kv.Value as string; break;
        }
      }
      if (f.Host != "127.0.0.1" && f.Host != "localhost") { problem = "bad bridge file: not for loopback"; return null; }
      if (f.Port < 1 || f.Port > 65535 || string.IsNullOrEmpty(f.Token)) { problem = "bad bridge file"; return null; }
      return f;
    }
  }

  // Lines of at most 2 MiB from a stream; a longer one ends the connection.
  public sealed class LineReader {
    public const int MaxLine = 2097152;
    readonly Stream s;
    readonly byte[] buf = new byte[65536];
    int start, end;
    public LineReader(Stream stream) { s = stream; }

    // The next line without its line end; null at the end of the stream.
    public string ReadLine() {
      var line = new MemoryStream();
      for (;;) {
        if (start == end) {
          start = 0;
          end = s.Read(buf, 0, buf.Length);
          if (end <= 0) {
            end = 0;
            return line.Length > 0 ? Decode(line) : null;
          }
        }
        int nl = Array.IndexOf(buf, (byte)'\n', start, end - start);
        int stop = nl < 0 ? end : nl;
        if (line.Length + (stop - start) > MaxLine) throw new IOException("line too long");
        line.Write(buf, start, stop - start);
        start = nl < 0 ? end : nl + 1;
        if (nl >= 0) return Decode(line);
      }
    }

    static string Decode(MemoryStream line) {
      var bytes = line.GetBuffer();
      int n = (int)line.Length;
      if (n > 0 && bytes[n - 1] == '\r') n--;
      return new UTF8Encoding(false, false).GetString(bytes, 0, n);
    }
  }

  public sealed class Bridge {
    public const string Version = "0.7.0";
    static readonly TimeSpan retry = TimeSpan.FromSeconds(3);

    readonly Validator validator;
    readonly Dispatcher main;
    readonly Func<Request, BridgeFile, JsonObject> handle;  // runs on the main thread
    readonly string appVersion;
    readonly object mu = new object();
    string status = "starting";
    bool replaced, wake, stopped, withhold;
    Thread thread;
    TcpClient client;
    BridgeFile file;

    // Called on the connection's thread whenever a new connection is accepted.
    public Action Connected;

    public Bridge(Validator v, Dispatcher dispatcher, string revitVersion, Func<Request, BridgeFile, JsonObject> handler) {
      validator = v;
      main = dispatcher;
      appVersion = string.IsNullOrEmpty(revitVersion) ? "unknown" : revitVersion;
      handle = handler;
    }

    public string Status { get { lock (mu) return status; } }

    void SetStatus(string s) { lock (mu) status = s; }

    public void Start() {
      lock (mu) {
        if (thread != null) return;
        thread = new Thread(Loop) { IsBackground = true, Name = "Ombix bridge" };
      }
      thread.Start();
    }

    // The user's Connect: ends a stop after "replaced" and tries at once.
    public void Connect() {
      lock (mu) {
        replaced = false;
        wake = true;
        Monitor.PulseAll(mu);
      }
      Start();
    }

    public void Stop() {
      TcpClient c;
      lock (mu) {
        stopped = true;
        Monitor.PulseAll(mu);
        c = client;
      }
      if (c != null) c.Close();
    }

    void Loop() {
      for (;;) {
        lock (mu) {
          while (replaced && !stopped) Monitor.Wait(mu);
          if (stopped) return;
          wake = false;
        }
        string end = Attempt();
        lock (mu) {
          if (end == "replaced") {
            replaced = true;
            status = "replaced";
            continue;
          }
          if (end == "again") continue;  // at once: a smaller hello, or a newer bridge file
          var until = DateTime.UtcNow + retry;
          while (!wake && !stopped) {
            var left = until - DateTime.UtcNow;
            if (left <= TimeSpan.Zero) break;
            Monitor.Wait(mu, left);
          }
        }
      }
    }

    // One connection from bridge.json to its end; how it ended.
    string Attempt() {
      string problem;
      var f = BridgeFile.Read(out problem);
      if (f == null) {
        SetStatus(problem);
        return "ended";
      }
      SetStatus("connecting");
      var c = new TcpClient(AddressFamily.InterNetwork);
      lock (mu) {
        if (stopped) { c.Close(); return "ended"; }
        client = c;
        file = f;
      }
      try {
        var ar = c.BeginConnect("127.0.0.1", f.Port, null, null);
        if (!ar.AsyncWaitHandle.WaitOne(TimeSpan.FromSeconds(5))) throw new IOException("connect timed out");
        c.EndConnect(ar);
        c.NoDelay = true;
        var stream = c.GetStream();
        var reader = new LineReader(stream);
        c.Client.ReceiveTimeout = 5000;
        Send(stream, Json.Write(new JsonObject { { "type", "auth" }, { "token", f.Token } }));
        var answer = Parse(reader.ReadLine()) as JsonObject;
        if (answer == null || answer.Text("type") != "ok") {
          SetStatus("refused");
          // A restarted helper has a new token: a newer bridge file is tried at once.
          if (answer != null && answer.Text("code") == "unauthorized") return Changed(f) ? "again" : "ended";
          return "ended";
        }
        // The smaller hello serves one round; every new round starts with
        // the full one again.
        bool reduced;
        lock (mu) {
          reduced = withhold;
          withhold = false;
        }
        Send(stream, Json.Write(Hello(reduced)));
        c.Client.ReceiveTimeout = 0;
        c.Client.SendTimeout = 10000;
        SetStatus("connected");
        if (Connected != null) Connected();
        bool served = false;
        for (;;) {
          string line = reader.ReadLine();
          if (line == null) break;
          var o = Parse(line) as JsonObject;
          if (o != null && o.Text("type") == "error") {
            if (o.Text("code") == "replaced") return "replaced";
            if (!served) {
              // The hub refused the hello. An older helper refuses tools it
              // does not know: the next hello leaves the newer ones out.
              SetStatus("refused");
              string m = o.Text("message") ?? "";
              if (!reduced && m.StartsWith("malformed hello: capabilities.", StringComparison.Ordinal) && m.EndsWith(": is not allowed", StringComparison.Ordinal)) {
                lock (mu) withhold = true;
                return "again";
              }
              return "ended";
            }
          }
          served = true;
          Send(stream, Serve(line, reduced));
        }
      } catch (Exception) {
        // The connection is gone (or could not be served); the next
        // attempt follows, so that the add-in never stops for good.
      } finally {
        lock (mu) client = null;
        c.Close();
      }
      lock (mu) if (status == "connected" || status == "connecting") status = "helper not running";
      return "ended";
    }

    static bool Changed(BridgeFile used) {
      string problem;
      var now = BridgeFile.Read(out problem);
      return now != null && now.Bytes != used.Bytes;
    }

    static object Parse(string line) {
      if (line == null) return null;
      try {
        return Json.Parse(line);
      } catch (JsonException) {
        return null;
      }
    }

    static void Send(Stream s, string line) {
      var bytes = new UTF8Encoding(false).GetBytes(line + "\n");
      s.Write(bytes, 0, bytes.Length);
      s.Flush();
    }

    public const string NotHere = "not in this version of the add-on";

    // The tools that do not run in Revit, each with the reason its hello
    // gives; every other tool of the protocol runs.
    public static readonly Dictionary<string, string> NotRun = new Dictionary<string, string> {
    };

    public static bool Runs(string tool) { return Protocol.IsTool(tool) && !NotRun.ContainsKey(tool); }

    public JsonObject Hello(bool withholdNewer) {
      var caps = new JsonObject();
      foreach (var t in Protocol.ToolNames) {
        if (withholdNewer && Array.IndexOf(Protocol.NewerTools, t) >= 0) continue;
        caps[t] = Runs(t) ? new JsonObject { { "supported", true } } : new JsonObject { { "supported", false }, { "note", NotRun[t] } };
      }
      return new JsonObject {
        { "type", "hello" }, { "v", 1.0 }, { "app", "revit" }, { "platform", "windows" }, { "appVersion", appVersion },
        { "bridgeVersion", Version }, { "capabilities", caps }};
    }

    // --- serving -------------------------------------------------------------------

    static readonly TimeSpan batchDeadline = TimeSpan.FromSeconds(60);

    // The reply line to one line from the hub: never none.
    public string Serve(string line, bool withheld = false) {
      object msg;
      bool trailing;
      try {
        msg = Json.ParseFirst(line, out trailing);
      } catch (JsonException) {
        return Protocol.Failure("unknown", null, "invalid_request", "message is not valid JSON");
      }
      if (trailing) return Protocol.Failure(Protocol.AnswerId(msg), null, "invalid_request", "message has trailing data");
      var batch = msg as List<object>;
      if (batch == null) return Encode(ServeOne(msg, withheld), msg);
      if (batch.Count < 1 || batch.Count > 16) {
        var refused = new List<object>();
        foreach (var item in batch)
          refused.Add(Protocol.FailureValue(Protocol.AnswerId(item), Tool(item), "invalid_request", "batch must contain 1 to 16 requests",
                                            Protocol.Details("outcomeUnknown", false)));
        if (refused.Count == 0) return Protocol.Failure("unknown", null, "invalid_request", "batch must contain 1 to 16 requests");
        return Json.Write(refused);
      }
      // Items run in order on the main thread, all in one group of
      // transactions: after one that failed, the rest are answered without
      // running and the group is rolled back, so that the model is as it
      // was before the batch; once the batch's own deadline passed, the
      // rest are answered without running and what ran is kept.
      var until = DateTime.UtcNow + batchDeadline;
      int n = batch.Count;
      var replies = new JsonObject[n];
      var reqs = new Request[n];
      for (int i = 0; i < n; i++) {
        replies[i] = Prepare(batch[i], withheld, out reqs[i]);
        if (replies[i] != null) {
          for (int j = 0; j < n; j++)
            if (replies[j] == null) replies[j] = Stopped(batch[j]);
          return WriteAll(replies, batch);
        }
      }
      BridgeFile f;
      lock (mu) f = file;
      int failedAt = -1, reached = 0;
      Exception lost = null;
      bool ran = main.Run(() => {
        Func<bool> body = () => {
          for (; reached < n; reached++) {
            if (DateTime.UtcNow >= until) return true;
            replies[reached] = RunHere(reqs[reached], f);
            if (replies[reached].Get("error") != null) {
              failedAt = reached;
              return false;
            }
          }
          return true;
        };
        try {
          if (InOneStep != null) InOneStep(body);
          else body();
        } catch (Exception e) {
          lost = e;
        }
      });
      for (int i = 0; i < n; i++) {
        if (!ran) {
          replies[i] = i == 0 ? Busy(batch[i]) : Stopped(batch[i]);
        } else if (lost != null && i <= reached && i != failedAt) {
          replies[i] = Protocol.FailureValue(Protocol.AnswerId(batch[i]), Tool(batch[i]), "internal",
                                             "Revit could not finish the batch: " + lost.Message, Protocol.Details("outcomeUnknown", true));
        } else if (failedAt >= 0 && i < failedAt) {
          replies[i] = Protocol.FailureValue(Protocol.AnswerId(batch[i]), Tool(batch[i]), "conflict",
                                             "rolled back: call " + Protocol.AnswerId(batch[failedAt]) + " of the batch failed, so nothing of the batch was kept",
                                             Protocol.Details("outcomeUnknown", false));
        } else if (replies[i] == null || (failedAt >= 0 && i > failedAt)) {
          replies[i] = Stopped(batch[i]);
        }
      }
      return WriteAll(replies, batch);
    }

    // Runs a batch's body in one undoable group (kept when it returns true).
    public Func<Func<bool>, bool> InOneStep;

    static JsonObject Stopped(object item) {
      return Protocol.FailureValue(Protocol.AnswerId(item), Tool(item), "timeout", "the batch stopped before this action ran",
                                   Protocol.Details("outcomeUnknown", false));
    }

    static JsonObject Busy(object item) {
      return Protocol.FailureValue(Protocol.AnswerId(item), Tool(item), "timeout", "Revit was busy and did not run the call",
                                   Protocol.Details("outcomeUnknown", false));
    }

    static string WriteAll(JsonObject[] replies, List<object> batch) {
      var list = new List<object>();
      for (int i = 0; i < replies.Length; i++) list.Add(Encodable(replies[i], batch[i]));
      return Json.Write(list);
    }

    static string Tool(object msg) {
      var o = msg as JsonObject;
      return o == null ? null : o.Text("tool");
    }

    // The failure for a request that cannot run, else null and the request.
    JsonObject Prepare(object msg, bool withheld, out Request req) {
      string id = Protocol.AnswerId(msg);
      string tool = Tool(msg);
      req = null;
      try {
        req = validator.ParseRequest(msg);
      } catch (Refusal r) {
        return Protocol.FailureValue(id, tool, r.Code, r.Message, r.Details);
      }
      if (withheld && Array.IndexOf(Protocol.NewerTools, req.Tool) >= 0)
        return Protocol.FailureValue(id, tool, "unsupported_tool", "update the Ombix helper to use " + req.Tool + " in Revit");
      if (!Runs(req.Tool)) return Protocol.FailureValue(id, tool, "unsupported_tool", req.Tool + ": " + NotRun[req.Tool]);
      return null;
    }

    // On the main thread: the answer to one valid request.
    JsonObject RunHere(Request req, BridgeFile f) {
      try {
        return handle(req, f);
      } catch (Refusal r) {
        return Protocol.FailureValue(req.Id, req.Tool, r.Code, r.Message, r.Details);
      } catch (Exception e) {
        return Protocol.FailureValue(req.Id, req.Tool, "internal", "Revit could not do it: " + e.Message);
      }
    }

    JsonObject ServeOne(object msg, bool withheld) {
      Request req;
      var refused = Prepare(msg, withheld, out req);
      if (refused != null) return refused;
      BridgeFile f;
      lock (mu) f = file;
      JsonObject reply = null;
      bool ran = main.Run(() => { reply = RunHere(req, f); });
      if (!ran) return Busy(msg);
      return reply;
    }

    static JsonObject Encodable(JsonObject reply, object msg) {
      try {
        Json.Write(reply);
        return reply;
      } catch (JsonException e) {
        return Protocol.FailureValue(Protocol.AnswerId(msg), Tool(msg), "internal", "the answer could not be written: " + e.Message);
      }
    }

    static string Encode(JsonObject reply, object msg) { return Json.Write(Encodable(reply, msg)); }
  }
}
