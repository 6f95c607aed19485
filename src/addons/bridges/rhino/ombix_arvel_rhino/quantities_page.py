"""The quantities page of the platform for this model: the site named in
bridge.json when it is a safe web address, else the maker's site. Run as a
script (the ArvelQuantities alias does), it opens the page."""
import re

SITE = "https://ombix.app"
LOCAL_HOSTS = ("localhost", "127.0.0.1")


def origin(text):
    """An origin counts when it is https://, or plain http:// to this
    computer only (the host itself, any port), shorter than 300 characters
    and without white space."""
    if not isinstance(text, str) or len(text) >= 300 or re.search(r"\s", text):
        return SITE
    o = text.rstrip("/")
    if o.startswith("https://") and len(o) > 8:
        return o
    if o.startswith("http://"):
        host = re.split(r"[/?#]", o[7:], 1)[0]
        host = re.sub(r":\d+\Z", "", host)
        if host in LOCAL_HOSTS:
            return o
    return SITE


def url(bridge_origin, app="rhino"):
    return origin(bridge_origin) + "/cad/quantities?app=" + app


if __name__ == "__main__":
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from ombix_arvel_rhino import startup as _startup
    _startup.quantities()
