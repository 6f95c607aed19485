// Plays Revit for the add-in's tests. It loads the shipped
// OmbixArvel.Revit.dll beside the stand-in Revit API assemblies, calls
// OnStartup of its entry class with a stand-in application that keeps the
// ribbon, and plays Revit's main thread: raised external events and the
// test's clicks run in turn on the one main thread. An HTTP control port
// on loopback lets the test click ribbon buttons, make an API call fail and
// read what the stand-in document recorded and holds, and set the
// selection.
//
//   mono host.exe <OmbixArvel.Revit.dll> [revit version]  -> {"control":PORT} on standard output
//   mono host.exe --check <build tree>                   -> checks the build folders
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Text;
using System.Threading;
using Autodesk.Revit.DB;
using Autodesk.Revit.UI;
using OmbixStandIn;

static class Host {
  static Assembly addin;
  static UIApplication ui;
  static volatile bool quit;

  static int Main(string[] args) {
    if (args.Length == 2 && args[0] == "--check") return Check(args[1]);
    if (args.Length < 1) {
      Console.Error.WriteLine("usage: host.exe <OmbixArvel.Revit.dll> [version] | --check <tree>");
      return 2;
    }
    string version = args.Length > 1 ? args[1] : "2024";
    addin = Assembly.LoadFrom(args[0]);
    var doc = new Document("Project1", version);
    ui = new UIApplication(new UIDocument(doc));
    ExternalEvent.Host = ui;
    var app = (IExternalApplication)Activator.CreateInstance(addin.GetType("OmbixArvel.Revit.App", true));
    var listener = new TcpListener(IPAddress.Loopback, 0);
    listener.Start();
    new Thread(() => Serve(listener)) { IsBackground = true }.Start();
    // OnStartup runs on the main thread, as Revit calls it.
    Result started = app.OnStartup(new UIControlledApplication(version));
    Console.Out.WriteLine("{\"control\":" + ((IPEndPoint)listener.LocalEndpoint).Port + ",\"startup\":\"" + started + "\"}");
    Console.Out.Flush();
    // Revit's main thread: whatever was raised or asked, one at a time,
    // until the test that started the host has gone.
    int parent = Parent();
    while (!quit) {
      var work = MainThread.Take(200);
      if (work != null) work();
      else if (Parent() != parent) quit = true;
    }
    app.OnShutdown(new UIControlledApplication(version));
    return 0;
  }

  static int Parent() {
    try {
      string stat = File.ReadAllText("/proc/self/stat");
      return int.Parse(stat.Substring(stat.LastIndexOf(')') + 2).Split(' ')[1]);
    } catch (IOException) {
      return 0;
    }
  }

  // --- the build folder -----------------------------------------------------------

  static int Check(string tree) {
    var faults = new List<string>();
    Func<string, string> list = dir => string.Join(",", Directory.GetFileSystemEntries(Path.Combine(tree, dir))
                                                                   .Select(Path.GetFileName).OrderBy(n => n, StringComparer.Ordinal));
    if (list("net48") != "OmbixArvel.Revit.dll,README.md") faults.Add("net48 holds " + list("net48"));
    if (list("net8") != "README.md") faults.Add("net8 holds " + list("net8"));
    if (list("net10") != "README.md") faults.Add("net10 holds " + list("net10"));
    if (string.Join(",", Directory.GetFileSystemEntries(tree).Select(Path.GetFileName).OrderBy(n => n, StringComparer.Ordinal)) != "net10,net48,net8")
      faults.Add("the tree holds more than net48, net8 and net10");
    var asm = Assembly.LoadFrom(Path.Combine(tree, "net48", "OmbixArvel.Revit.dll"));
    var app = asm.GetType("OmbixArvel.Revit.App");
    if (app == null) faults.Add("no type OmbixArvel.Revit.App");
    else if (!typeof(IExternalApplication).IsAssignableFrom(app)) faults.Add("OmbixArvel.Revit.App is no IExternalApplication");
    else if (app.GetConstructor(Type.EmptyTypes) == null || !app.IsPublic) faults.Add("Revit cannot make an OmbixArvel.Revit.App");
    foreach (var name in new[] { "OmbixArvel.Connect", "OmbixArvel.Status", "OmbixArvel.Quantities" }) {
      var t = asm.GetType(name);
      if (t == null || !typeof(IExternalCommand).IsAssignableFrom(t)) faults.Add(name + " is no IExternalCommand");
    }
    var refs = asm.GetReferencedAssemblies().Select(r => r.Name).ToList();
    if (!refs.Contains("RevitAPI") || !refs.Contains("RevitAPIUI")) faults.Add("the assembly does not bind to RevitAPI and RevitAPIUI: " + string.Join(",", refs));
    foreach (var f in faults) Console.Error.WriteLine(f);
    if (faults.Count == 0) Console.Out.WriteLine("the build folders are as Revit and the installer expect");
    return faults.Count == 0 ? 0 : 1;
  }

  // --- the control port ---------------------------------------------------------------

  // Runs f on the main thread and gives its result.
  static string OnMain(Func<string> f) {
    string result = null;
    Exception failed = null;
    var done = new ManualResetEventSlim();
    MainThread.Post(() => {
      try { result = f(); } catch (Exception e) { failed = e; }
      done.Set();
    });
    done.Wait();
    if (failed != null) throw new InvalidOperationException(failed.Message, failed);
    return result;
  }

  static string Q(string s) { return ModelView.Q(s); }

  static string State() {
    var b = new StringBuilder("{");
    lock (Journal.Lock) {
      b.Append("\"calls\":[");
      b.Append(string.Join(",", Journal.Calls.Select(c => "{\"member\":" + Q(c.Member) + ",\"args\":" + Q(c.Args) + ",\"transaction\":" + c.Transaction + "}")));
      b.Append("],\"transactions\":[");
      b.Append(string.Join(",", Journal.Transactions.Select(t => "{\"number\":" + t.Number + ",\"name\":" + Q(t.Name) + ",\"status\":" + Q(t.Status) + "}")));
      b.Append("]");
    }
    b.Append(",\"raised\":").Append(MainThread.Raised);
    b.Append(",\"ribbon\":[");
    b.Append(string.Join(",", Ui.Panels.Select(p => "{\"panel\":" + Q(p.Name) + ",\"buttons\":[" +
        string.Join(",", p.Buttons.Select(x => "{\"name\":" + Q(x.Name) + ",\"text\":" + Q(x.Data.Text) + ",\"className\":" + Q(x.Data.ClassName) +
                                                ",\"assembly\":" + Q(x.Data.AssemblyName) + "}")) + "]}")));
    b.Append("],\"dialogs\":[");
    lock (Ui.Dialogs) b.Append(string.Join(",", Ui.Dialogs.Select(Q)));
    b.Append("]}");
    return b.ToString();
  }

  // A ribbon button, as Revit runs it: the class the button names, made
  // from the assembly it names, on the main thread.
  static string Click(string name) {
    return OnMain(() => {
      var button = Ui.Panels.SelectMany(p => p.Buttons).FirstOrDefault(x => x.Name == name);
      if (button == null) throw new InvalidOperationException("no button " + name);
      var asm = Assembly.LoadFrom(button.Data.AssemblyName);
      var cmd = (IExternalCommand)Activator.CreateInstance(asm.GetType(button.Data.ClassName, true));
      string message = "";
      int before;
      lock (Ui.Dialogs) before = Ui.Dialogs.Count;
      Result r = cmd.Execute(new ExternalCommandData(ui), ref message, new ElementSet());
      string dialog;
      lock (Ui.Dialogs) dialog = Ui.Dialogs.Count > before ? Ui.Dialogs[Ui.Dialogs.Count - 1] : "";
      return "{\"result\":" + Q(r.ToString()) + ",\"dialog\":" + Q(dialog) + "}";
    });
  }

  static string Field(string body, string name) {
    var m = System.Text.RegularExpressions.Regex.Match(body, "\"" + name + "\"\\s*:\\s*\"([^\"]*)\"");
    return m.Success ? m.Groups[1].Value : null;
  }

  static void Serve(TcpListener listener) {
    for (;;) {
      var c = listener.AcceptTcpClient();
      new Thread(() => Answer(c)) { IsBackground = true }.Start();
    }
  }

  static void Answer(TcpClient c) {
    using (c) {
      var s = c.GetStream();
      var head = new StringBuilder();
      int b;
      while ((b = s.ReadByte()) >= 0) {
        head.Append((char)b);
        if (head.Length >= 4 && head.ToString(head.Length - 4, 4) == "\r\n\r\n") break;
      }
      string[] lines = head.ToString().Split(new[] { "\r\n" }, StringSplitOptions.None);
      string[] first = lines[0].Split(' ');
      int length = 0;
      foreach (var l in lines)
        if (l.StartsWith("content-length:", StringComparison.OrdinalIgnoreCase)) length = int.Parse(l.Substring(15).Trim());
      var body = new byte[length];
      for (int got = 0; got < length;) {
        int n = s.Read(body, got, length - got);
        if (n <= 0) break;
        got += n;
      }
      string text = Encoding.UTF8.GetString(body);
      int status = 200;
      string answer;
      try {
        string path = first.Length > 1 ? first[1] : "/";
        if (path == "/state") answer = State();
        else if (path == "/click") answer = Click(Field(text, "button"));
        else if (path == "/fail") { Journal.FailNext(Field(text, "member")); answer = "{}"; }
        else if (path == "/model") answer = OnMain(() => "{\"elements\":" + ModelView.Json(ui.ActiveUIDocument.Document) + "}");
        else if (path == "/select") {
          var ids = System.Text.RegularExpressions.Regex.Matches(text, "\"([0-9]+)\"").Cast<System.Text.RegularExpressions.Match>()
                        .Select(m => new ElementId(long.Parse(m.Groups[1].Value))).ToList();
          OnMain(() => { ui.ActiveUIDocument.Selection.SetElementIds(ids); return ""; });
          answer = "{}";
        }
        else { status = 404; answer = "{\"error\":\"no such command\"}"; }
      } catch (Exception e) {
        status = 500;
        answer = "{\"error\":" + Q(e.Message) + "}";
      }
      var bytes = Encoding.UTF8.GetBytes(answer);
      var reply = Encoding.ASCII.GetBytes("HTTP/1.1 " + status + (status == 200 ? " OK" : " Error") +
                                          "\r\nContent-Type: application/json\r\nContent-Length: " + bytes.Length + "\r\nConnection: close\r\n\r\n");
      s.Write(reply, 0, reply.Length);
      s.Write(bytes, 0, bytes.Length);
    }
  }
}
