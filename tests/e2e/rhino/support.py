"""What the Rhino add-in's tests share: the package copied into a scripts
folder with the protocol schema beside its code (as the installer leaves
it), the stand-in Rhino modules on the module path, a fake clock, a scripted
hub that plays an older or misbehaving helper, and the running helper in a
temporary home with the test relay (the environment of the program's own
end-to-end tests, tests/e2e/cmd/home.cc)."""
import atexit
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("OMBIX_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "../../.."))
SCRIPTS = tempfile.mkdtemp(prefix="ombix-rhino-")
atexit.register(shutil.rmtree, SCRIPTS, True)
shutil.copytree(os.path.join(SOURCE, "src/addons/bridges/rhino/ombix_arvel_rhino"),
                os.path.join(SCRIPTS, "ombix_arvel_rhino"))
shutil.copy(os.path.join(SOURCE, "src/protocol/protocol.schema.json"),
            os.path.join(SCRIPTS, "ombix_arvel_rhino/cad-protocol.schema.json"))
sys.path.insert(0, os.path.join(HERE, "standin"))
sys.path.insert(0, SCRIPTS)

import standin  # noqa: E402

standin.reset()
with open(os.path.join(SCRIPTS, "ombix_arvel_rhino/cad-protocol.schema.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)


class FakeClock(object):
    """Time that passes only when the add-in waits or the test says so;
    every wait is recorded, and on_step runs at each quarter second of one."""

    def __init__(self, on_step=None):
        self.t = 0.0
        self.waits = []
        self.on_step = on_step

    def now(self):
        return self.t

    def wait(self, seconds, done):
        self.waits.append(seconds)
        left = seconds
        while left > 0:
            if done():
                return
            step = min(0.25, left)
            self.t += step
            left -= step
            if self.on_step:
                self.on_step(self)
            time.sleep(0.001)


class ScriptedHub(object):
    """A hub on loopback that records every connection's auth line and hello
    and answers as the test says: on_hello(hello, n) gives the line to send
    after the n-th hello (None: none, and the connection stays)."""

    def __init__(self, on_hello=None):
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self.sessions = queue.Queue()
        self._all = []
        self._on_hello = on_hello
        threading.Thread(target=self._accept, daemon=True).start()

    def bridge(self, folder, token="hub-token"):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "bridge.json"), "w") as f:
            json.dump({"host": "127.0.0.1", "port": self.port, "token": token, "version": 1}, f)

    def next_session(self, seconds=10):
        try:
            return self.sessions.get(timeout=seconds)
        except queue.Empty:
            return None

    def close(self):
        self._server.close()
        for s in self._all:
            s.close()

    def _accept(self):
        try:
            while True:
                sock, _ = self._server.accept()
                self._all.append(sock)
                r = sock.makefile("rb")
                auth = json.loads(r.readline())
                sock.sendall(b'{"type":"ok"}\n')
                hello = json.loads(r.readline())
                n = len(self._all)
                reply = self._on_hello(hello, n) if self._on_hello else None
                if reply:
                    sock.sendall(reply.encode() + b"\n")
                    sock.close()
                self.sessions.put({"auth": auth, "hello": hello, "sock": sock, "reader": r, "n": n})
        except (OSError, ValueError):
            return


class Home(object):
    """The running helper in a temporary home, its "status", and the test
    relay paired with it."""

    PROGRAM = os.environ.get("OMBIX_APP_PROGRAM", "")
    NODE = os.environ.get("OMBIX_NODE", "node")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ombix-rh-")
        os.makedirs(os.path.join(self.dir, "run"))
        self._procs = []
        self._control = None

    @property
    def local(self):
        return os.path.join(self.dir, "Local")

    @property
    def bridge_file(self):
        return os.path.join(self.local, "Ombix App", "bridge.json")

    def env(self, extra=None):
        d = self.dir
        e = {"LOCALAPPDATA": self.local, "APPDATA": os.path.join(d, "Roaming"), "USERPROFILE": os.path.join(d, "home"),
             "HOME": os.path.join(d, "home"), "XDG_RUNTIME_DIR": os.path.join(d, "run"),
             "XDG_CONFIG_HOME": os.path.join(d, "config"), "XDG_DOCUMENTS_DIR": os.path.join(d, "home/Documents"),
             "DBUS_SESSION_BUS_ADDRESS": "", "DISPLAY": "", "WAYLAND_DISPLAY": "", "PATH": os.environ.get("PATH", "")}
        e["OMBIX_APP_RELAY"] = "ws://127.0.0.1:9/cad-relay/ws"
        e.update(extra or {})
        return e

    def _spawn(self, env, *argv):
        p = subprocess.Popen(list(argv), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self._procs.append(p)
        return p

    def start_helper(self, extra=None, was=None):
        p = self._spawn(self.env(extra), self.PROGRAM, "run")
        deadline = time.monotonic() + 15
        while True:
            try:
                with open(self.bridge_file) as f:
                    if f.read() != (was or ""):
                        return p
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("the helper wrote no bridge file")
            time.sleep(0.02)

    def stop(self, p):
        p.terminate()
        p.wait(10)

    def status(self):
        return subprocess.run([self.PROGRAM, "status"], env=self.env(), capture_output=True, text=True).stdout

    def relay(self):
        p = self._spawn(dict(os.environ), self.NODE, os.path.join(SOURCE, "tests/peers/relay/relay.mjs"),
                        "--pairing-code", "246813=rh-token", "--exit-with-parent")
        ports = json.loads(p.stdout.readline())
        self._control = ports["control"]
        relay_env = {"OMBIX_APP_RELAY": "ws://127.0.0.1:%d/cad-relay/ws" % ports["listening"]}
        done = subprocess.run([self.PROGRAM, "pair", "246813"], env=self.env(relay_env), capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("pairing failed: " + done.stderr)
        return relay_env

    def relay_get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self._control, path), timeout=30) as r:
            return json.loads(r.read())

    def send(self, body):
        """A request or batch through the relay, turning Rhino's main loop
        until its answer is back."""
        out = {}
        t = threading.Thread(target=lambda: out.update(self.relay_post(
            "/send", {"app": "rhino", "request": body, "timeoutMs": 20000})))
        t.start()
        standin.run_until(lambda: not t.is_alive(), 40)
        t.join()
        return out["response"]

    def relay_post(self, path, body, timeout=40):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self._control, path), data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.dir, True)
