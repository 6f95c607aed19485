// The add-in's entry class, which Revit loads through the manifest
// OmbixArvel.addin, its external event handler and its three ribbon
// commands. OnStartup builds the ribbon and starts the connection to the
// Ombix helper; requests from the helper reach Revit's main thread through
// the external event.
using System;
using Autodesk.Revit.Attributes;
using Autodesk.Revit.DB;
using Autodesk.Revit.UI;
using OmbixArvel.Revit.Core;

namespace OmbixArvel.Revit {
  public class App : IExternalApplication {
    // Revit gives a request this long to start before it is answered as not run.
    static readonly TimeSpan startWithin = TimeSpan.FromSeconds(75);

    internal static Bridge Bridge;
    internal static Dispatcher Dispatcher;
    internal static Tools Tools;

    public Result OnStartup(UIControlledApplication application) {
      Dispatcher = new Dispatcher(startWithin);
      Dispatcher.SetRaise(RevitModel.MakeRaise(new RequestHandler()));
      Tools = new Tools(() => RevitModel.Of(ActiveModel.App));
      Bridge = new Bridge(Validator.Embedded(), Dispatcher, RevitModel.VersionNumber(application), Tools.Run);
      Bridge.Connected = Tools.ForgetSteps;
      Bridge.InOneStep = Tools.InOneStep;
      RevitModel.AddRibbon(application, typeof(App).Assembly.Location);
      Bridge.Start();
      return Result.Succeeded;
    }

    public Result OnShutdown(UIControlledApplication application) {
      if (Bridge != null) Bridge.Stop();
      return Result.Succeeded;
    }

    // Revit's main thread, through the external event.
    sealed class RequestHandler : IExternalEventHandler {
      public void Execute(UIApplication app) {
        ActiveModel.App = app;
        try {
          Dispatcher.RunPending();
        } finally {
          ActiveModel.App = null;
        }
      }
      public string GetName() { return "Ombix Arvel requests"; }
    }

    // The project that is active while a request runs.
    static class ActiveModel {
      [ThreadStatic] internal static UIApplication App;
    }
  }
}

namespace OmbixArvel {
  using OmbixArvel.Revit;

  static class StatusText {
    internal static string Of(string status) {
      switch (status) {
        case "connected": return "Revit is connected to Ombix.";
        case "connecting": return "Connecting to Ombix…";
        case "helper not running": return "The Ombix helper is not running. Start Ombix; Revit connects by itself.";
        case "refused": return "The Ombix helper refused the connection. Restart Ombix, then choose Connect.";
        case "replaced": return "Another Revit took over the connection to Ombix. Choose Connect to take it back.";
        default:
          if (status.StartsWith("bad bridge file", StringComparison.Ordinal))
            return "Ombix's bridge file cannot be used (" + status + "). Restart Ombix.";
          return "Ombix: " + status;
      }
    }
  }

  [Transaction(TransactionMode.Manual)]
  public class Connect : IExternalCommand {
    public Result Execute(ExternalCommandData commandData, ref string message, ElementSet elements) {
      if (App.Bridge == null) return Result.Failed;
      App.Bridge.Connect();
      return Result.Succeeded;
    }
  }

  [Transaction(TransactionMode.Manual)]
  public class Status : IExternalCommand {
    public Result Execute(ExternalCommandData commandData, ref string message, ElementSet elements) {
      RevitModel.ShowDialog(App.Bridge == null ? "Ombix Arvel is not running." : StatusText.Of(App.Bridge.Status));
      return Result.Succeeded;
    }
  }

  [Transaction(TransactionMode.Manual)]
  public class Quantities : IExternalCommand {
    public Result Execute(ExternalCommandData commandData, ref string message, ElementSet elements) {
      string problem;
      var file = BridgeFile.Read(out problem);
      string url = OmbixArvel.Revit.Core.Quantities.Url(file == null ? null : file.Origin);
      try {
        System.Diagnostics.Process.Start(new System.Diagnostics.ProcessStartInfo(url) { UseShellExecute = true });
      } catch (Exception e) {
        RevitModel.ShowDialog("Open " + url + " in your browser (" + e.Message + ").");
      }
      return Result.Succeeded;
    }
  }
}
