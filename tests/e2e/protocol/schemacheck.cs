// The Revit add-in's schema engine as protocol_schemacheck prints it: JSON
// values one per line on standard input, checked against one message schema
// ("request", "response" or "hello") of the protocol document that the
// shipped OmbixArvel.Revit.dll carries; one verdict per line: "pass",
// "fail <breach>" or "unreadable". Usage: mono schemacheck.exe <schema>, beside the dll
using System;
using System.IO;
using System.Reflection;
using System.Text;
using OmbixArvel.Revit.Core;

static class SchemaCheck {
  static int Main(string[] args) {
    if (args.Length != 1) {
      Console.Error.WriteLine("usage: schemacheck.exe request|response|hello");
      return 2;
    }
    var v = Validator.Embedded();
    Schema schema = args[0] == "request" ? v.RequestSchema : args[0] == "response" ? v.ResponseSchema : v.HelloSchema;
    var input = new StreamReader(Console.OpenStandardInput(), new UTF8Encoding(false));
    var output = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
    output.NewLine = "\n";
    string line;
    while ((line = input.ReadLine()) != null) {
      object value;
      try {
        value = Json.Parse(line);
      } catch (JsonException) {
        output.WriteLine("unreadable");
        continue;
      }
      var breach = schema.Check(value);
      output.WriteLine(breach == null ? "pass" : "fail " + breach.Text);
    }
    output.Flush();
    return 0;
  }
}
