// Pictures of the model's views: Revit's API cannot start its renderer,
// but it exports views as images, so a scene is a view by its name (the 3D
// views when none are named), exported as PNG.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;

namespace OmbixArvel.Revit.Core {
  public sealed partial class Tools {
    // What the answer's pictures may take of the hub's 2 MiB line, in Base64.
    const int PictureBudget = 1900000;

    // The width and height that a PNG's header gives.
    public static bool PngSize(byte[] png, out int width, out int height) {
      width = height = 0;
      byte[] magic = { 137, 80, 78, 71, 13, 10, 26, 10 };
      if (png.Length < 24 || !png.Take(8).SequenceEqual(magic)) return false;
      width = (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
      height = (png[20] << 24) | (png[21] << 16) | (png[22] << 8) | png[23];
      return width > 0 && height > 0;
    }

    JsonObject Render(JsonObject a) {
      var all = model.Scenes();
      List<string> names;
      if (a.Get("scenes") is List<object>) {
        names = ((List<object>)a["scenes"]).Cast<string>().ToList();
        foreach (var n in names)
          if (!all.Contains(n)) throw new Refusal("not_found", "no view named " + n, Protocol.Details("outcomeUnknown", false));
      } else {
        names = model.Scenes(true);
      }
      int width = (int)Num(a, "width", 1600), height = (int)Num(a, "height", 900);
      int offset = (int)Num(a, "offset", 0), limit = (int)Num(a, "limit", 4);
      string folder = Path.Combine(Path.GetTempPath(), "ombix-scenes-" + Guid.NewGuid().ToString("N"));
      Directory.CreateDirectory(folder);
      var images = new List<object>();
      try {
        int budget = PictureBudget;
        foreach (var name in names.Skip(offset).Take(limit)) {
          byte[] png = File.ReadAllBytes(model.ExportView(name, width, height, folder));
          int w, h;
          if (!PngSize(png, out w, out h)) throw Geometry("Revit did not export the view " + name + " as a PNG");
          string text = Convert.ToBase64String(png);
          // A picture that does not fit what is left of the line waits for the next page.
          if (text.Length > budget) break;
          budget -= text.Length;
          images.Add(new JsonObject { { "scene", name.Length > 255 ? name.Substring(0, 255) : name }, { "width", (double)w }, { "height", (double)h },
                                      { "png", text } });
        }
      } finally {
        Directory.Delete(folder, true);
      }
      return new JsonObject { { "images", images }, { "total", (double)names.Count } };
    }
  }
}
