/*
 * Turns the setup tool's JSON status text into a SetupStatus, failing only when the text does not
 * parse or its top value is not an object.
 */
#include "coding/status.h"

#include "base/json.h"

namespace ombix::coding {

base::Result<SetupStatus> readStatus(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Error::Wrap("the setup tool's status", v.error());
  if (!v->is_object()) return base::Error("the setup tool's status is not an object");
  SetupStatus s;
  if (const auto* tools = base::json::Field(*v, "tools"); tools && tools->is_array()) {
    for (const auto& t : *tools) {
      if (!t.is_object()) continue;
      ToolState st;
      st.Id = base::json::StringField(t, "id").value_or("");
      // An entry without an id is skipped rather than failing the document, and absent flags read
      // as false.
      if (st.Id.empty()) continue;
      st.SetUp = base::json::BoolField(t, "setUp").value_or(false);
      st.KeyOurs = base::json::BoolField(t, "keyOurs").value_or(false);
      s.Tools.push_back(std::move(st));
    }
  }
  s.Model = base::json::StringField(*v, "model");
  return s;
}

}  // namespace ombix::coding
