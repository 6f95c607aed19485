"""The model library as the helper leaves it: index.json names, per model,
the local file for each CAD program. A missing entry, file or pinned digest
means the call's own parts are drawn instead."""
import os

from .materials import read_index


def lookup(index_path, model_id, app, pin=None):
    """{"path", "size_m"} of the library model for app, or None."""
    index = read_index(index_path)
    if index is None or not isinstance(model_id, str):
        return None
    models = index.get("models")
    entry = models.get(model_id) if isinstance(models, dict) else None
    if not isinstance(entry, dict) or not isinstance(entry.get("files"), dict):
        return None
    path = entry["files"].get(app)
    if not isinstance(path, str) or not os.path.isfile(path):
        return None
    if isinstance(pin, str) and pin and entry.get("sha256") != pin:
        return None
    size = entry.get("size_m")
    if not (isinstance(size, list) and len(size) == 3 and
            all(isinstance(n, (int, float)) and not isinstance(n, bool) and n > 0 for n in size)):
        size = None
    return {"path": path, "size_m": size}
