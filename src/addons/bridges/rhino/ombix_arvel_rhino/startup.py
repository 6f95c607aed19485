"""The add-in inside Rhino: the start-up loader calls connect() at every
start of Rhino. The requests from the hub run on Rhino's main thread, from
its idle event, one at a time in the order they came; the connection runs
on a background thread."""
import json
import os
import queue
import threading

from . import VERSION
from . import client as hub_client
from . import engine as hub_engine
from . import ops as tools
from . import quantities_page

HERE = os.path.dirname(os.path.abspath(__file__))

_lock = threading.Lock()
_addin = None


class AddIn(object):
    def __init__(self, cad, env=None, clock=None):
        env = os.environ if env is None else env
        self._cad = cad
        self.base = hub_client.state_base(env)
        home = env.get("USERPROFILE") or env.get("HOME") or os.path.expanduser("~")
        self._queue = queue.Queue()
        self._pumping = False
        clock = clock or hub_client.Clock()
        self.ops = tools.Ops(cad, bridge=self.bridge, home=home)
        self.client = hub_client.Client(cad.version(), self.base, on_request=self._arrived,
                                        on_status=lambda s: cad.say("Ombix: " + s), clock=clock)
        with open(os.path.join(HERE, "cad-protocol.schema.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.engine = hub_engine.Engine(self.ops, doc, withheld=lambda: self.client.withheld, clock=clock)

    def bridge(self):
        found, _ = hub_client.read_bridge(self.base)
        return found or {}

    def start(self):
        self._cad.on_idle(self.pump)
        self._cad.add_alias("ArvelQuantities",
                            '! -_RunPythonScript ("%s")' % os.path.join(HERE, "quantities_page.py"))
        self.client.connect()

    def _arrived(self, line, conn):
        self._queue.put((line, conn))

    def pump(self, *_event):
        """On the main thread: every request that has come, one after another."""
        if self._pumping:
            return
        self._pumping = True
        try:
            while True:
                try:
                    line, conn = self._queue.get_nowait()
                except queue.Empty:
                    return
                conn.send_line(self.engine.handle(line))
        finally:
            self._pumping = False

    def quantities(self):
        self._cad.open_url(quantities_page.url(self.bridge().get("origin")))

    def status(self):
        return "Ombix %s: %s" % (VERSION, self.client.status)


def connect(cad=None, env=None, clock=None):
    """Connects the add-in to the helper, and nothing more when it is
    connected already: Rhino runs the loader at every start, and running it
    again (also after another Rhino took over) only connects again."""
    global _addin
    with _lock:
        if _addin is None:
            if cad is None:
                from .adapter import Adapter
                cad = Adapter()
            _addin = AddIn(cad, env, clock)
            _addin.start()
        elif not _addin.client.running():
            _addin.client.connect()
        return _addin


def quantities():
    """Opens the quantities page (the ArvelQuantities alias)."""
    connect().quantities()
