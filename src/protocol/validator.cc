/*
 * Builds an immutable Validator from a protocol schema document and answers look-ups on it.
 * FromJSON parses the text, checks shapes, version and units, compiles the message and tool
 * schemas into one shared Impl, and refuses a document that lacks a name of ToolNames. The
 * look-ups below rely on that last check and on the parsed tree staying where it is, since Impl
 * keeps raw pointers into it.
 */
#include "protocol/validator.h"

#include <cmath>

#include "base/text.h"
#include "protocol/schema_internal.h"
#include "protocol/validator_internal.h"

namespace ombix::protocol {

using base::json::Value;

// The embedded document (generated at build time from protocol.schema.json).
extern const unsigned char kSchemaDocument[];
extern const std::size_t kSchemaDocumentSize;

// The length is passed along, so the copy needs no terminating zero and keeps any zero byte inside
// the data.
std::string SchemaJSON() {
  return std::string(reinterpret_cast<const char*>(kSchemaDocument), kSchemaDocumentSize);
}

namespace {

base::Error unreadable(const std::string& why) { return base::Error::Wrap("protocol schema", base::Error(why)); }

// A member that must be an object (or null, or absent: then nothing).
base::Result<const Value*> objectMember(const Value& obj, std::string_view name, std::string_view where) {
  const Value* v = base::json::Field(obj, name);
  if (!v || v->is_null()) return static_cast<const Value*>(nullptr);
  if (!v->is_object()) return unreadable(fmt::format("{}{} must be a JSON object", where, base::Quote(name)));
  return v;
}

// An absent or null text becomes an empty string, so a document without "units" passes here and is
// refused by the version and units check in FromJSON instead.
base::Result<std::string> textMember(const Value& obj, std::string_view name, std::string_view where) {
  const Value* v = base::json::Field(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return unreadable(fmt::format("{}{} must be a text", where, base::Quote(name)));
  return v->get<std::string>();
}

}  // namespace

base::Result<Validator> Validator::FromJSON(std::string_view document) {
  auto parsed = base::json::Parse(document);
  if (!parsed.has_value()) return base::Error::Wrap("protocol schema", parsed.error());
  auto impl = std::make_shared<Impl>();
  impl->doc = std::make_shared<detail::Compiled>();
  // The tree moves to its final place before any pointer into it is taken. Everything below points
  // into impl->doc->doc, so it must not be moved or changed afterwards.
  impl->doc->doc = std::move(parsed).value();
  const Value& doc = impl->doc->doc;
  if (!doc.is_object()) return unreadable("the document must be a JSON object");

  long long version = 0;
  if (const Value* pv = base::json::Field(doc, "protocolVersion"); pv && !pv->is_null()) {
    // A number with a fraction fails the floor comparison (1.5 gives 1), while 2.0 passes. The
    // bound of 1e15 keeps the cast to long long within range.
    if (!pv->is_number() || std::floor(pv->get<double>()) != pv->get<double>() ||
        std::fabs(pv->get<double>()) > 1e15)
      return unreadable("\"protocolVersion\" must be a whole number");
    version = static_cast<long long>(pv->get<double>());
  }
  std::string units = TRY(textMember(doc, "units", ""));
  const Value* request = TRY(objectMember(doc, "request", ""));
  const Value* response = TRY(objectMember(doc, "response", ""));
  const Value* hello = TRY(objectMember(doc, "hello", ""));
  const Value* tools = base::json::Field(doc, "tools");
  if (tools && !tools->is_null() && !tools->is_array()) return unreadable("\"tools\" must be a list");

  // The shapes above are checked first, so a misshapen member is reported even when the version is
  // wrong too. A missing version counts as 0.
  if (version != kVersion || units != "mm")
    return base::Errorf("protocol schema is version {} in {}, helper speaks {} in mm", version, base::Quote(units),
                        kVersion);

  impl->requestJSON = request;
  impl->responseJSON = response;
  impl->helloJSON = hello;
  if (request) impl->request = impl->doc->compile(*request);
  if (response) impl->response = impl->doc->compile(*response);
  if (hello) {
    impl->hello = impl->doc->compile(*hello);
    // The capability names the hello schema knows, as written.
    auto p = hello->find("properties");
    if (p != hello->end() && p->is_object()) {
      auto caps = p->find("capabilities");
      if (caps != p->end() && caps->is_object()) {
        auto cp = caps->find("properties");
        // Only the keys matter here; what each capability maps to is not looked at.
        if (cp != caps->end() && cp->is_object())
          for (auto it = cp->begin(); it != cp->end(); ++it) impl->capabilities.insert(it.key());
      }
    }
  }
  if (tools && tools->is_array()) {
    std::size_t i = 0;
    for (const auto& entry : *tools) {
      // The prefix puts the entry's position into errors, as in tools[3]."args" must be a JSON
      // object.
      std::string where = fmt::format("tools[{}].", i++);
      if (!entry.is_object()) return unreadable("\"tools\" entries must be JSON objects");
      std::string name = TRY(textMember(entry, "name", where));
      Impl::Tool t;
      t.description = TRY(textMember(entry, "description", where));
      t.destructive = TRY(textMember(entry, "destructive", where));
      const Value* args = TRY(objectMember(entry, "args", where));
      const Value* result = TRY(objectMember(entry, "result", where));
      t.argsJSON = args;
      if (args) t.args = impl->doc->compile(*args);
      if (result) t.result = impl->doc->compile(*result);
      // Assignment through the key lets a later entry of the same name replace the earlier one as
      // a whole.
      impl->tools[name] = std::move(t);
    }
  }
  for (std::string_view name : ToolNames) {
    auto it = impl->tools.find(std::string(name));
    // Absent and null args both leave argsJSON null, so either counts as a lacking tool. A missing
    // result is accepted.
    if (it == impl->tools.end() || !it->second.argsJSON) return base::Errorf("protocol schema lacks tool {}", name);
  }
  return Validator(std::move(impl));
}

base::Result<Validator> New() { return Validator::FromJSON(SchemaJSON()); }

// The class is returned as the document wrote it; an entry without one gives the same empty text
// as an unknown tool.
std::string Validator::Destructive(std::string_view tool) const {
  auto it = impl_->tools.find(std::string(tool));
  return it == impl_->tools.end() ? std::string() : it->second.destructive;
}

std::vector<ToolInfo> Validator::ToolInfos() const {
  std::vector<ToolInfo> out;
  out.reserve(ToolNames.size());
  for (std::string_view name : ToolNames) {
    // The at() finds its entry because FromJSON has checked every name of ToolNames.
    const Impl::Tool& t = impl_->tools.at(std::string(name));
    out.push_back(ToolInfo{std::string(name), t.description, Schema(impl_->doc, t.args, t.argsJSON)});
  }
  return out;
}

// For a section the document leaves out, these three pass null for both the node and the JSON.
Schema Validator::RequestSchema() const { return Schema(impl_->doc, impl_->request, impl_->requestJSON); }
Schema Validator::ResponseSchema() const { return Schema(impl_->doc, impl_->response, impl_->responseJSON); }
Schema Validator::HelloSchema() const { return Schema(impl_->doc, impl_->hello, impl_->helloJSON); }

}  // namespace ombix::protocol
