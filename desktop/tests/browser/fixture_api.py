"""A stand-in for the desktop's HTTP API that serves the real page file with scripted replies.

The page's rendering rules (prompts, rows, badges, telemetry texts, the chart) depend on
replies that the real program only gives with live games and a live tunnel; this server lets
the tests hand the page exactly those replies and see what it sends back.
"""

import http.server
import json
import threading
from pathlib import Path

PROFILE_DEFAULTS = {
    "KESTRUNE_LOOKING_GLASS_HOST": "lg.ix.kestrune.example",
    "KESTRUNE_RELAY_A_SITE": "São Paulo",
    "KESTRUNE_RELAY_B_SITE": "Rio de Janeiro",
}


def load_page(path):
    text = Path(path).read_text(encoding="utf-8")
    for key, value in PROFILE_DEFAULTS.items():
        text = text.replace("@" + key + "@", value)
    return text.encode("utf-8")


def game(gid, name=None, *, pid=4242, enabled=True, pending=False, optimized_ping=31,
         jitter_ms=2, packet_loss=0.0):
    return {
        "id": gid, "name": name if name is not None else gid, "pid": pid, "enabled": enabled,
        "pending_prompt": pending, "original_ping": 48, "optimized_ping": optimized_ping,
        "gain_percent": 0, "packet_loss": packet_loss, "jitter_ms": jitter_ms, "server_ip": None,
    }


def daemon_down_status(detection=True):
    """What the desktop answers when no daemon is reachable and nothing was measured yet."""
    return {
        "active_games": 0, "baseline_history": [], "baseline_ping": 0, "connected": True,
        "detection_enabled": detection, "dns_gain": 0, "ix_jitter_ms": 0.0, "ix_loss_pct": 0.0,
        "ix_ptt_rtt_ms": 0, "ix_rtt_ms": 0.0, "jitter_reduction": 0, "lag_reduction": 0,
        "local_gw_ip": None, "local_rtt_ms": 0, "nameshield_active": False, "nameshield_ping": 0,
        "optimized_history": [], "packet_loss": 0.0, "provider_ip": None, "provider_rtt_ms": 0,
        "relay_ping": 0, "route_a": "Kestrune s01", "route_b": "Kestrune s02", "rtt_a_ms": 0.0,
        "rtt_b_ms": 0.0, "tunnel_up": False,
    }


class FixtureApi:
    def __init__(self, page_path):
        self.page = load_page(page_path)
        self.lock = threading.Lock()
        self.games = []
        self.status = daemon_down_status()
        self.dns_reply = {"dns_active": False, "error": "Daemon socket error", "status": "offline"}
        self.dns_delay = 0.0
        self.requests = []  # (method, path) of every API request, in arrival order
        handler = self._handler()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def set(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, v)

    def update_status(self, **members):
        with self.lock:
            self.status = dict(self.status, **members)

    def posts(self, prefix=""):
        with self.lock:
            return [p for m, p in self.requests if m == "POST" and p.startswith(prefix)]

    def _handler(self):
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, body, ctype="application/json"):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def _json(self, obj):
                self._send(json.dumps(obj).encode())

            def do_GET(self):
                p = self.path
                if p == "/" or p.startswith("/index.html"):
                    return self._send(api.page, "text/html; charset=utf-8")
                if p == "/bare.html":  # a yardstick for the benchmark: the least a page can be
                    return self._send(b"<!DOCTYPE html><title>x</title><p>Kestrune</p>", "text/html; charset=utf-8")
                with api.lock:
                    if p.startswith("/api/"):
                        api.requests.append(("GET", p))
                    games = list(api.games) if api.status.get("detection_enabled", True) else []
                    status = dict(api.status)
                if p.startswith("/api/games"):
                    return self._json(games)
                if p.startswith("/api/status"):
                    return self._json(status)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                p = self.path
                with api.lock:
                    api.requests.append(("POST", p))
                    delay = api.dns_delay
                    reply = api.dns_reply
                if p.startswith("/api/detection"):
                    enabled = "enabled=false" not in p
                    api.update_status(detection_enabled=enabled)
                    return self._json({"detection_enabled": enabled, "status": "ok"})
                if p.startswith("/api/dns"):
                    if delay:
                        threading.Event().wait(delay)
                    if reply is None:  # a dropped connection: the page's fetch fails
                        self.close_connection = True
                        self.connection.close()
                        return
                    return self._json(reply)
                return self._send(b"ok", "text/plain")

        return Handler
