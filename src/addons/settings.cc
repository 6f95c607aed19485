// The editor of Rhino's settings file. The file belongs to Rhino and holds
// everything else the user set, so it is never rewritten: the XML is scanned
// with byte offsets and only the StartupCommands entry's text (or the spot a
// missing entry goes) is replaced; every other byte stays. Only UTF-8 files
// are edited, since the bytes spliced in are UTF-8.
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "addons/addons.h"

namespace ombix::addons {

namespace {

struct frame {
  std::string local;
  std::string key;
};

std::string localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

std::string attr(const char** atts, const char* want) {
  for (int i = 0; atts[i]; i += 2) {
    if (localName(atts[i]) == want) return atts[i + 1];
  }
  return "";
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The text of raw character data: the five predefined entities and character
// references decoded. Anything else (an entity of the document's own, a
// CDATA section) is not plain text.
base::Result<std::string> decodeText(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '<') return errSettingsShape;
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return errSettingsShape;
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      unsigned long cp = 0;
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return errSettingsShape;
      for (char c : digits) {
        int v = (c >= '0' && c <= '9') ? c - '0'
                : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (v < 0 || cp > 0x10FFFF) return errSettingsShape;
        cp = cp * (hex ? 16 : 10) + v;
      }
      if (cp > 0x10FFFF) return errSettingsShape;
      if (cp < 0x80) {
        out += char(cp);
      } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      }
    } else {
      return errSettingsShape;
    }
  }
  return out;
}

std::string entryTag() { return "<entry key=\"StartupCommands\">"; }

struct Scan {
  XML_Parser parser = nullptr;
  std::string_view data;
  std::vector<frame> stack;
  bool notUTF8 = false;
  // The target entry: its start tag [s, e), found when inTarget.
  bool inTarget = false;
  long s = 0, e = 0;
  bool targetEmpty = false;
  // How the scan ended.
  enum { kGoing, kShape, kEntry, kInsert } outcome = kGoing;
  long c = 0;  // kEntry: where the end tag begins; kInsert: where the entry goes

  bool inGeneral() const {
    std::size_t n = stack.size();
    return n >= 2 && stack[n - 1].local == "child" && stack[n - 1].key == "General" &&
           stack[n - 2].local == "child" && stack[n - 2].key == "Options";
  }
  void stop(decltype(kGoing) how) {
    outcome = how;
    XML_StopParser(parser, XML_FALSE);
  }
};

void onDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
  auto* sc = static_cast<Scan*>(ud);
  if (encoding && strcasecmp(encoding, "UTF-8") != 0) {
    sc->notUTF8 = true;
    sc->stop(Scan::kShape);
  }
}

void onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* sc = static_cast<Scan*>(ud);
  if (sc->outcome != Scan::kGoing) return;
  if (sc->inTarget) return sc->stop(Scan::kShape);
  frame f{localName(name), attr(atts, "key")};
  if (f.local == "entry" && f.key == "StartupCommands" && sc->inGeneral()) {
    sc->inTarget = true;
    sc->s = XML_GetCurrentByteIndex(sc->parser);
    sc->e = sc->s + XML_GetCurrentByteCount(sc->parser);
    return;
  }
  sc->stack.push_back(std::move(f));
}

void onEnd(void* ud, const XML_Char*) {
  auto* sc = static_cast<Scan*>(ud);
  if (sc->outcome != Scan::kGoing) return;
  // An empty-element tag has no end tag of its own: its end event spans no bytes.
  const bool empty = XML_GetCurrentByteCount(sc->parser) == 0;
  const long at = XML_GetCurrentByteIndex(sc->parser);
  if (sc->inTarget) {
    sc->targetEmpty = empty;
    sc->c = empty ? sc->e : at;
    return sc->stop(Scan::kEntry);
  }
  if (sc->inGeneral()) {
    // No entry inside General: it goes just before General's end tag, which
    // must be a tag of its own.
    if (empty || sc->data.substr(at, 2) != "</") return sc->stop(Scan::kShape);
    sc->c = at;
    return sc->stop(Scan::kInsert);
  }
  if (!sc->stack.empty()) sc->stack.pop_back();
}

void onOther(void* ud) {
  auto* sc = static_cast<Scan*>(ud);
  if (sc->outcome == Scan::kGoing && sc->inTarget) sc->stop(Scan::kShape);
}
void onComment(void* ud, const XML_Char*) { onOther(ud); }
void onPI(void* ud, const XML_Char*, const XML_Char*) { onOther(ud); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::string escapeText(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else out += ch;
  }
  return out;
}

base::Result<Edit> addStartupCommand(std::string_view data, std::string_view command) {
  // UTF-16 and UTF-32 files (by their byte-order mark or their zero bytes)
  // would be corrupted by UTF-8 bytes spliced in.
  if (data.substr(0, 2) == "\xFF\xFE" || data.substr(0, 2) == "\xFE\xFF" ||
      data.find('\0') != std::string_view::npos) {
    return errSettingsShape;
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                       XML_ParserFree);
  if (!parser) return base::Error("cannot start the XML reader");
  Scan sc;
  sc.parser = parser.get();
  sc.data = data;
  XML_SetUserData(sc.parser, &sc);
  XML_SetXmlDeclHandler(sc.parser, onDecl);
  XML_SetElementHandler(sc.parser, onStart, onEnd);
  XML_SetCommentHandler(sc.parser, onComment);
  XML_SetProcessingInstructionHandler(sc.parser, onPI);
  XML_SetStartCdataSectionHandler(sc.parser, onOther);
  XML_Parse(sc.parser, data.data(), static_cast<int>(data.size()), XML_TRUE);
  if (sc.outcome == Scan::kInsert) {
    std::string out(data.substr(0, sc.c));
    out += entryTag() + escapeText(command) + "</entry>";
    out += data.substr(sc.c);
    return Edit{out, true};
  }
  if (sc.outcome != Scan::kEntry) return errSettingsShape;

  std::string_view raw = sc.targetEmpty ? std::string_view() : data.substr(sc.e, sc.c - sc.e);
  std::string old = TRY(decodeText(raw));
  // The entry's own line ending, a trailing one included, decides the one
  // the new line gets.
  const std::string sep = contains(old, "\r\n") ? "\r\n" : "\n";
  while (!old.empty() && (old.back() == '\r' || old.back() == '\n')) old.pop_back();
  const bool hasNew = contains(old, "ombix_arvel_startup.py"), hasLegacy = contains(old, "ombix_cad_startup.py");
  if (hasNew && !hasLegacy) return Edit{std::string(data), false};
  std::string text = blank(old) ? std::string(command) : old + sep + std::string(command);
  if (hasLegacy) {
    std::vector<std::string> kept;
    std::size_t from = 0;
    while (true) {
      std::size_t nl = old.find('\n', from);
      std::string line = old.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      if (!contains(line, "ombix_cad_startup.py")) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        kept.push_back(line);
      }
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    // The loader must be started by a line that stays: one that named both
    // loaders went with the legacy one.
    const bool keptNew = std::any_of(kept.begin(), kept.end(),
                                     [](const std::string& l) { return contains(l, "ombix_arvel_startup.py"); });
    if (!keptNew) kept.emplace_back(command);
    text.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? sep : "") + kept[i];
    std::size_t lead = text.find_first_not_of("\r\n");
    text.erase(0, lead == std::string::npos ? text.size() : lead);
  }
  std::string out;
  if (sc.targetEmpty) {
    out.append(data.substr(0, sc.s));
    out += entryTag() + escapeText(text) + "</entry>";
    out.append(data.substr(sc.e));
  } else {
    out.append(data.substr(0, sc.e));
    out += escapeText(text);
    out.append(data.substr(sc.c));
  }
  return Edit{out, true};
}

}  // namespace ombix::addons
