"""The connection to the helper's hub, on a background thread: find the
bridge file, authenticate, say hello, read the hub's lines and hand each
request to Rhino's main thread; the replies go out on a writer thread.
After a connection ends it tries again after 3 s. A hub that says
"replaced" ends the attempts until the start-up loader runs again."""
import json
import os
import queue
import re
import select
import socket
import threading
import time

from . import protocol

FOLDERS = ("Ombix App", "Ombix Arvel", "Ombix CAD")
LOOPBACK = ("127.0.0.1", "localhost")
TIMEOUT = 5
RETRY = 3
_NAMED = re.compile(r"capabilities\.([A-Za-z0-9_]+): is not allowed")


def state_base(env=None, mac=False):
    """%LOCALAPPDATA%, else <home>\\AppData\\Local (on a Mac <home>/Library/
    Application Support)."""
    env = os.environ if env is None else env
    base = env.get("LOCALAPPDATA", "")
    if base:
        return base
    home = env.get("USERPROFILE", "") or env.get("HOME", "")
    if mac:
        return os.path.join(home, "Library", "Application Support")
    return os.path.join(home, "AppData", "Local")


def bridge_path(base):
    paths = [os.path.join(base, f, "bridge.json") for f in FOLDERS]
    for p in paths:
        if os.path.isfile(p):
            return p
    return paths[0]


def read_bridge(base):
    """(bridge, None) with the members the add-in uses, or (None, status):
    "helper not running" without a usable file, "refused" when it names a
    host off this computer."""
    try:
        with open(bridge_path(base), encoding="utf-8") as f:
            b = json.load(f)
    except (OSError, ValueError):
        return None, "helper not running"
    if not isinstance(b, dict):
        return None, "helper not running"
    if b.get("host") not in LOOPBACK:
        return None, "refused"
    port, token = b.get("port"), b.get("token")
    if isinstance(port, bool) or not isinstance(port, int) or not isinstance(token, str) or not token:
        return None, "helper not running"
    return b, None


def withhold(message, withheld):
    """The tools left out of the next hello after the hub refused one with
    message, or None when leaving tools out cannot help: the tool the
    refusal names, one more each time, or all the newer ones when it names
    none."""
    if "is not allowed" not in (message or ""):
        return None
    m = _NAMED.search(message)
    if m:
        tool = m.group(1)
        if tool in protocol.NEWER and tool not in withheld:
            return list(withheld) + [tool]
        return None
    if all(t in withheld for t in protocol.NEWER):
        return None
    return list(protocol.NEWER)


class Clock(object):
    """Real time; the tests give a clock of their own."""

    POLL = 0.25

    def now(self):
        return time.monotonic()

    def wait(self, seconds, done):
        """Waits the seconds, looking every quarter of a second whether
        done() says to stop waiting."""
        until = self.now() + seconds
        while True:
            left = until - self.now()
            if left <= 0 or done():
                return
            time.sleep(min(self.POLL, left))


class Connection(object):
    """One open connection: its socket and the queue of lines to write."""

    def __init__(self, sock):
        self._sock = sock
        self._out = queue.Queue()
        self._writer = threading.Thread(target=self._write_loop, name="ombix-writer", daemon=True)
        self._writer.start()

    def send_line(self, text):
        """Queues one line (without its line feed); safe from any thread."""
        self._out.put(text)

    def close(self):
        self._out.put(None)

    def _write_loop(self):
        try:
            while True:
                line = self._out.get()
                if line is None:
                    return
                self._sock.sendall(line.encode("utf-8") + b"\n")
        except OSError:
            return


class LineReader(object):
    """Lines from the hub: at most 2 MiB without a line break; a longer one
    ends the connection (None, as at the end of input)."""

    def __init__(self, sock):
        self._sock = sock
        self._buf = b""

    def next_line(self, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            i = self._buf.find(b"\n")
            if i >= 0:
                line, self._buf = self._buf[:i], self._buf[i + 1:]
                if line.endswith(b"\r"):
                    line = line[:-1]
                if len(line) > protocol.MAX_LINE:
                    return None
                return line.decode("utf-8", "replace")
            over = len(self._buf) - protocol.MAX_LINE
            if over > 1 or (over == 1 and not self._buf.endswith(b"\r")):
                return None
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                return None
            chunk = self._sock.recv(65536)
            if not chunk:
                return None
            self._buf += chunk


class Client(object):
    def __init__(self, app_version, base, on_request, on_status=None, clock=None):
        """app_version: Rhino's version; base: the state base; on_request:
        called on the socket thread with (line, connection); on_status:
        called with each new status text."""
        self._app_version = app_version
        self._base = base
        self._on_request = on_request
        self._on_status = on_status
        self._clock = clock or Clock()
        self.status = "disconnected"
        self._lock = threading.Lock()
        self._thread = None
        self._stop = False
        self._wake = False
        self._sock = None
        self._withheld = []

    @property
    def withheld(self):
        """The tools that the hello of the current connection left out."""
        with self._lock:
            return list(self._withheld)

    def running(self):
        with self._lock:
            return self._thread is not None and self._thread.is_alive()

    def connect(self):
        """Starts connecting (again); nothing when already at it."""
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                return
            self._stop = False
            self._thread = threading.Thread(target=self._run, name="ombix-client", daemon=True)
            self._thread.start()

    def disconnect(self):
        """Ends the connection and every further attempt."""
        with self._lock:
            self._stop = True
            self._wake = True
            t = self._thread
            self._shutdown()
        if t is not None and t is not threading.current_thread():
            t.join(TIMEOUT)
        self._set_status("disconnected")

    def _stopped(self):
        with self._lock:
            return self._stop

    def _set_status(self, text):
        if self.status == text:
            return
        self.status = text
        if self._on_status:
            self._on_status(text)

    def _shutdown(self):
        # Shutting the socket down first wakes the reader waiting on it.
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _run(self):
        withheld = []
        while not self._stopped():
            bridge, why = read_bridge(self._base)
            kind, detail = self._session(bridge, withheld) if bridge else (why, None)
            if kind == "replaced":
                self._set_status("replaced")
                with self._lock:
                    self._stop = True
                return
            if kind == "refused_hello":
                fewer = withhold(detail, withheld)
                if fewer is not None:
                    withheld = fewer
                    continue
                kind = "refused"
            if kind not in ("served", "failed"):
                self._set_status(kind)
            # Each new round says hello in full again.
            withheld = []
            if self._stopped():
                return
            if kind == "served":
                self._set_status("connecting")
            self._wait(RETRY)

    def _wait(self, seconds):
        with self._lock:
            self._wake = False

        def done():
            with self._lock:
                return self._stop or self._wake
        self._clock.wait(seconds, done)

    def _session(self, bridge, withheld):
        self._set_status("connecting")
        try:
            sock = socket.create_connection(("127.0.0.1", bridge["port"]), timeout=TIMEOUT)
        except OSError:
            return "helper not running", None
        conn = None
        try:
            with self._lock:
                if self._stop:
                    return "failed", None
                self._sock = sock
            sock.settimeout(TIMEOUT)
            reader = LineReader(sock)
            sock.sendall(_line({"type": "auth", "token": bridge["token"]}))
            answer = _object(reader.next_line(TIMEOUT))
            if not answer or answer.get("type") != "ok":
                return "refused", None
            with self._lock:
                self._withheld = list(withheld)
            sock.sendall(_line(protocol.hello("rhino", self._app_version, withheld)))
            sock.settimeout(None)
            conn = Connection(sock)
            self._set_status("connected")
            first = True
            while True:
                line = reader.next_line(None)
                if line is None:
                    break
                if '"type"' in line:
                    msg = _object(line)
                    if msg and msg.get("type") == "error":
                        if msg.get("code") == "replaced":
                            return "replaced", None
                        if first:
                            return "refused_hello", str(msg.get("message", ""))
                        continue
                first = False
                self._on_request(line, conn)
            return ("failed" if first else "served"), None
        except OSError:
            return "failed", None
        finally:
            if conn is not None:
                conn.close()
            with self._lock:
                self._sock = None
            try:
                sock.close()
            except OSError:
                pass


def _line(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8") + b"\n"


def _object(line):
    if line is None:
        return None
    try:
        v = json.loads(line)
    except ValueError:
        return None
    return v if isinstance(v, dict) else None
