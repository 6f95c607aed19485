"""Materials: the material library's index.json (colours, values and
textures by library id, with the aliases of the protocol's surface names),
else the call's own colour."""
import json
import os
import re

COLOR = re.compile(r"\A#[0-9A-Fa-f]{6}\Z")
DEFAULT_COLOR = "#bfbfbf"


def read_index(index_path):
    """A library's index.json as the helper wrote it, or None."""
    if not isinstance(index_path, str) or not index_path:
        return None
    try:
        with open(index_path, encoding="utf-8") as f:
            index = json.load(f)
    except (OSError, ValueError):
        return None
    return index if isinstance(index, dict) else None


def resolve(index, m):
    """What to paint for one material of a call: key, name, color (r, g, b),
    opacity, texture and texture_mm (when the library has a texture file),
    and from ("library" or "call")."""
    aliases = index.get("protocol_aliases") if index else None
    aliases = aliases if isinstance(aliases, dict) else {}
    alias = aliases.get(m.get("id"))
    lib = m.get("library") or (alias if isinstance(alias, str) else m.get("id"))
    mats = index.get("materials") if index else None
    entry = mats.get(lib) if isinstance(mats, dict) else None
    if isinstance(entry, dict) and isinstance(entry.get("color"), str) and COLOR.match(entry["color"]):
        out = {"key": "ombix_" + lib, "name": entry["name"] if isinstance(entry.get("name"), str) else lib,
               "color": rgb(entry["color"]), "opacity": opacity(entry.get("opacity")), "from": "library"}
        tex = entry.get("texture")
        if (isinstance(tex, dict) and isinstance(tex.get("path"), str) and os.path.isfile(tex["path"]) and
                isinstance(tex.get("size_mm"), list) and len(tex["size_mm"]) == 2):
            out["texture"] = tex["path"]
            out["texture_mm"] = tex["size_mm"]
        return out
    color = m.get("color")
    color = color if isinstance(color, str) and COLOR.match(color) else DEFAULT_COLOR
    return {"key": "ombix_" + str(m.get("id")), "name": m.get("name") or m.get("id"), "color": rgb(color),
            "opacity": opacity(m.get("opacity")), "from": "call"}


def rgb(hex_text):
    return (int(hex_text[1:3], 16), int(hex_text[3:5], 16), int(hex_text[5:7], 16))


def opacity(v):
    if isinstance(v, (int, float)) and not isinstance(v, bool) and 0 < v <= 1:
        return float(v)
    return 1.0
