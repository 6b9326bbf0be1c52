"""Runs the real kestrune-desktop for the browser and window tests.

The desktop binds the fixed port 4545 and looks for the daemon at /run/kestrune.sock first,
so each suite runs in private mount and network namespaces: a tmpfs on /run and its own
loopback. Nothing the suite starts can meet the machine's own daemon or desktop, or another
suite running at the same time, and nothing it starts can reach beyond loopback.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

INSIDE = "KESTRUNE_TEST_NAMESPACES"
URL = "http://127.0.0.1:4545"


def enter_private_namespaces():
    """Re-runs this program in fresh namespaces; returns a skip reason if it cannot."""
    if os.environ.get(INSIDE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        return None
    if os.geteuid() != 0:
        return "needs root for private mount and network namespaces (port 4545 and /run/kestrune.sock are fixed)"
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is missing"
    probe = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot create namespaces here: " + probe.stderr.decode().strip()
    env = dict(os.environ, **{INSIDE: "1"})
    rc = subprocess.call(["unshare", "-m", "-n", "--propagation", "private", sys.executable] + sys.argv, env=env)
    sys.exit(rc)


def desktop_binary():
    path = os.environ.get("KESTRUNE_DESKTOP")
    return path if path and os.access(path, os.X_OK) else None


class DaemonStandIn:
    """Answers the control socket the way the daemon does: one JSON line in, one out."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.requests = []
        self.dns_active = False
        self.multipath_stats = None
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def set(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, v)

    def commands(self, cmd=None):
        with self.lock:
            return [r for r in self.requests if cmd is None or r.get("cmd") == cmd]

    def _reply(self, req):
        with self.lock:
            self.requests.append(req)
            cmd = req.get("cmd")
            if cmd == "SET_DNS":
                self.dns_active = req.get("enabled") is True
                return {"dns_active": self.dns_active, "status": "ok"}
            if cmd == "STATUS":
                reply = {"dns_active": self.dns_active, "optimization_active": self.multipath_stats is not None,
                         "status": "ok"}
                if self.multipath_stats is not None:
                    reply["multipath_stats"] = self.multipath_stats
                return reply
            return {"status": "ok"}

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                try:
                    req = json.loads(data.decode() or "{}")
                except ValueError:
                    continue
                try:
                    conn.sendall((json.dumps(self._reply(req)) + "\n").encode())
                except OSError:
                    pass


class Desktop:
    """kestrune-desktop with a scratch HOME and runtime directory."""

    def __init__(self, binary, *, env=None, home=True, path=None, daemon=False):
        self.root = tempfile.mkdtemp(prefix="kestrune-desktop-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        # The socket must be there before the desktop starts: it picks its path once.
        self.daemon = DaemonStandIn(self.socket_path()) if daemon else None
        e = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")}
        # With a HOME the desktop starts its window and ends with it: the page suites run it
        # without one. The games catalogue stays in the scratch directory either way.
        if home:
            e["HOME"] = self.home
        e["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        e["XDG_RUNTIME_DIR"] = self.runtime
        e["KESTRUNE_LOG"] = "info"
        e["NO_COLOR"] = "1"
        e["KS_ENABLE_PROBING"] = "0"
        e["KS_ENABLE_DNS_DISCOVERY"] = "0"
        if path is not None:
            e["PATH"] = path
        e.update(env or {})
        self.log_path = os.path.join(self.root, "desktop.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary], env=e, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.wait_listening()

    def socket_path(self):
        return os.path.join(self.runtime, "kestrune.sock")

    def wait_listening(self, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("kestrune-desktop ended early:\n" + self.output())
            try:
                socket.create_connection(("127.0.0.1", 4545), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("kestrune-desktop did not listen on 4545:\n" + self.output())

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # whatever it started (the window program, xdg-open) goes with it
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.log.close()
        if self.daemon:
            self.daemon.close()
        shutil.rmtree(self.root, ignore_errors=True)


def post(path):
    import urllib.request
    req = urllib.request.Request(URL + path, method="POST")
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.read()
