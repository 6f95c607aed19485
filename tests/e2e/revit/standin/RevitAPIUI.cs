// Stand-in for Revit's RevitAPIUI.dll: the documented names and signatures of
// the members the Ombix add-in uses. Revit's main thread is played by the
// test host through OmbixStandIn.MainThread: a raised external event waits
// there until the host runs it, as Revit runs it when it is idle; ribbon
// items and task dialogs are kept for the host to look at.
using System;
using System.Collections.Generic;
using System.Threading;
using Autodesk.Revit.DB;

namespace OmbixStandIn {
  public static class MainThread {
    static readonly object mu = new object();
    static readonly Queue<Action> work = new Queue<Action>();

    // Queues work for the host's main thread.
    public static void Post(Action a) { lock (mu) { work.Enqueue(a); Monitor.PulseAll(mu); } }

    // The next piece of work, waiting at most ms; null when none came.
    public static Action Take(int ms) {
      lock (mu) {
        var until = DateTime.UtcNow.AddMilliseconds(ms);
        while (work.Count == 0) {
          var left = until - DateTime.UtcNow;
          if (left <= TimeSpan.Zero || !Monitor.Wait(mu, left)) {
            if (work.Count == 0) return null;
          }
        }
        return work.Dequeue();
      }
    }

    public static int Raised;  // external events raised so far
  }

  public static class Ui {
    public static readonly List<Autodesk.Revit.UI.RibbonPanel> Panels = new List<Autodesk.Revit.UI.RibbonPanel>();
    public static readonly List<string> Dialogs = new List<string>();
  }
}

namespace Autodesk.Revit.UI.Selection {
  // What the person has selected.
  public class Selection {
    ICollection<ElementId> ids = new List<ElementId>();
    public ICollection<ElementId> GetElementIds() { return new List<ElementId>(ids); }
    public void SetElementIds(ICollection<ElementId> elementIds) { ids = new List<ElementId>(elementIds); }
  }
}

namespace Autodesk.Revit.UI {
  public enum Result { Cancelled = 1, Succeeded = 0, Failed = -1 }

  public interface IExternalApplication {
    Result OnStartup(UIControlledApplication application);
    Result OnShutdown(UIControlledApplication application);
  }

  public interface IExternalCommand {
    Result Execute(ExternalCommandData commandData, ref string message, ElementSet elements);
  }

  public interface IExternalEventHandler {
    void Execute(UIApplication app);
    string GetName();
  }

  public enum ExternalEventRequest { Accepted = 0, Pending = 1, Denied = -1, TimedOut = -2 }

  public class ExternalEvent : IDisposable {
    readonly IExternalEventHandler handler;
    bool pending;
    readonly object mu = new object();
    ExternalEvent(IExternalEventHandler h) { handler = h; }
    public static UIApplication Host;  // set by the test host: what Execute gets

    public static ExternalEvent Create(IExternalEventHandler handler) { return new ExternalEvent(handler); }

    // Revit calls the handler once for any number of raises made before it
    // runs; the host plays that by one queued run per pending event.
    public ExternalEventRequest Raise() {
      lock (mu) {
        Interlocked.Increment(ref OmbixStandIn.MainThread.Raised);
        if (pending) return ExternalEventRequest.Pending;
        pending = true;
      }
      OmbixStandIn.MainThread.Post(() => {
        lock (mu) pending = false;
        handler.Execute(Host);
      });
      return ExternalEventRequest.Accepted;
    }
    public bool IsPending { get { lock (mu) return pending; } }
    public void Dispose() {}
  }

  public class UIDocument {
    public UIDocument(Document document) { Document = document; Selection = new Autodesk.Revit.UI.Selection.Selection(); }
    public Document Document { get; private set; }
    public Autodesk.Revit.UI.Selection.Selection Selection { get; private set; }
  }

  public class UIApplication {
    public UIApplication(UIDocument active) { ActiveUIDocument = active; }
    public UIDocument ActiveUIDocument { get; private set; }
    public Autodesk.Revit.ApplicationServices.Application Application { get { return ActiveUIDocument.Document.Application; } }
  }

  public class ExternalCommandData {
    public ExternalCommandData(UIApplication app) { Application = app; }
    public UIApplication Application { get; private set; }
  }

  public class UIControlledApplication {
    public UIControlledApplication(string versionNumber) {
      ControlledApplication = new Autodesk.Revit.ApplicationServices.ControlledApplication(versionNumber);
    }
    public Autodesk.Revit.ApplicationServices.ControlledApplication ControlledApplication { get; private set; }
    public RibbonPanel CreateRibbonPanel(string panelName) {
      var p = new RibbonPanel(panelName);
      OmbixStandIn.Ui.Panels.Add(p);
      return p;
    }
  }

  public abstract class RibbonItemData {
    protected RibbonItemData(string name) { Name = name; }
    public string Name { get; private set; }
    public string ToolTip { get; set; }
  }

  public abstract class ButtonData : RibbonItemData {
    protected ButtonData(string name, string text) : base(name) { Text = text; }
    public string Text { get; set; }
  }

  public class PushButtonData : ButtonData {
    public PushButtonData(string name, string text, string assemblyName, string className) : base(name, text) {
      AssemblyName = assemblyName;
      ClassName = className;
    }
    public string AssemblyName { get; set; }
    public string ClassName { get; set; }
  }

  public abstract class RibbonItem {
    public string Name { get; internal set; }
  }

  public class PushButton : RibbonItem {
    public PushButtonData Data { get; internal set; }  // stand-in only: what the host clicks
  }

  public class RibbonPanel {
    internal RibbonPanel(string name) { Name = name; }
    public string Name { get; private set; }
    public readonly List<PushButton> Buttons = new List<PushButton>();  // stand-in only
    public RibbonItem AddItem(RibbonItemData itemData) {
      var d = (PushButtonData)itemData;
      var b = new PushButton { Name = d.Name, Data = d };
      Buttons.Add(b);
      return b;
    }
  }

  public enum TaskDialogResult { None = 0, Ok = 1, Cancel = 2 }

  public class TaskDialog {
    public static TaskDialogResult Show(string title, string mainInstruction) {
      lock (OmbixStandIn.Ui.Dialogs) OmbixStandIn.Ui.Dialogs.Add(title + ": " + mainInstruction);
      return TaskDialogResult.Ok;
    }
  }
}
