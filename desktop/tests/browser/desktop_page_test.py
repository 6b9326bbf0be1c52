"""The page as kestrune-desktop serves it, in headless Chromium, with a scripted daemon."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import SKIP_EXIT, Browser, missing_browser  # noqa: E402
from desktop_harness import URL, Desktop, desktop_binary, enter_private_namespaces, post  # noqa: E402

BADGES = ("badge-local", "badge-ix", "badge-jitter", "badge-loss")


class FixtureProcesses:
    """Processes that the scanner sees, named by their executable's file name."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestrune-procs-")
        os.makedirs(os.path.join(self.dir, "games"))
        self.procs = []

    def start(self, name, in_games_dir=False):
        path = os.path.join(self.dir, "games" if in_games_dir else "", name)
        shutil.copy("/bin/sleep", path)
        self.procs.append(subprocess.Popen([path, "300"]))

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class AttackerSite:
    """A page of another origin, served from 127.0.0.2, that posts to the desktop with long URLs."""

    PAGE = """<!doctype html><title>waiting</title><script>
const pad = "a".repeat(2100);
const post = path => fetch("http://127.0.0.1:4545" + path + "&pad=" + pad, {method: "POST", mode: "no-cors"});
Promise.allSettled([post("/api/detection?enabled=false"), post("/api/games/ignore?id=cs2"),
                    post("/api/dns?enabled=true")]).then(() => { document.title = "done"; });
</script>"""

    def __init__(self):
        import functools
        import http.server
        import threading
        self.dir = tempfile.mkdtemp(prefix="kestrune-attacker-")
        with open(os.path.join(self.dir, "attack.html"), "w") as f:
            f.write(self.PAGE)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=self.dir)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), handler)
        self.url = "http://127.0.0.2:%d/attack.html" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class DesktopPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def start(self, **kw):
        d = Desktop(desktop_binary(), home=False, **kw)
        self.addCleanup(d.stop)
        return d

    def open(self):
        b = self.browser
        b.open("about:blank")
        b.requested_urls()
        b.open(URL + "/")
        return b

    def badges(self):
        return [self.browser.js("return document.querySelector('#%s .badge-value').textContent" % i) for i in BADGES]

    def test_daemon_down(self):
        self.start()
        b = self.open()
        b.wait_for(lambda: b.js("return latestStatus !== null"), message="the first status reply")
        self.assertEqual(self.badges(), ["-- ms", "-- ms", "±0.5 ms", "0.0%"])
        b.click("nameshield-toggle")
        b.wait_text("nameshield-sub", "Serviço em segundo plano indisponível")
        time.sleep(2.2)
        urls = b.requested_urls()
        self.assertTrue(any(u == URL + "/api/status" for u in urls), urls)
        self.assertEqual([u for u in urls if not u.startswith(URL + "/")], [])

    def test_daemon_reports_the_tunnel(self):
        d = self.start(daemon=True)
        stats = {"rtt_a_ms": 21.4, "rtt_b_ms": 25.0, "jitter_a_ms": 1.2, "jitter_b_ms": 2.0, "loss_a_pct": 0.0,
                 "loss_b_pct": 0.5, "down_a": False, "down_b": False, "egress": "B", "primary": "A",
                 "duplicating": False, "fec": True, "direct_rtt_ms": 48.0}
        d.daemon.set(multipath_stats=stats)
        b = self.open()
        b.wait_for(lambda: b.js("return latestStatus !== null && latestStatus.tunnel_up === true"))
        b.click("badge-jitter")

        def cells():
            return dict(b.js("return [...document.querySelectorAll('#metric-details-box .cell')].map(c => "
                             "[c.children[0].textContent, c.children[1].textContent])"))

        self.assertEqual(cells()["Rota Ativa"], "saída s02 · via s01")
        b.click("tab-loss")
        self.assertEqual(cells()["Proteção"], "1 rota + paridade")
        self.assertEqual(cells()["Perda s02"], "0.5%")
        d.daemon.set(multipath_stats=dict(stats, down_a=True, down_b=True, duplicating=True))
        b.wait_for(lambda: cells()["Nós IX.br"] == "nenhum", message="both relays down")
        self.assertEqual(cells()["Proteção"], "2 rotas (duplicado)")
        self.assertEqual(cells()["Perda s01"], "fora do ar")
        b.click("metrics-back")
        b.click("nameshield-toggle")
        b.wait_text("nameshield-sub", "Ativo")
        self.assertEqual(d.daemon.commands("SET_DNS")[-1], {"cmd": "SET_DNS", "enabled": True})

    def test_detection_switched_by_another_client(self):
        self.start()
        b = self.open()
        b.wait_text("status-title", "Detecção Ativa")
        post("/api/detection?enabled=false")
        start = time.monotonic()
        b.wait_text("status-title", "Detecção Desativada", timeout=3)
        # one 2 s status period, plus the reply's trip on a busy machine
        self.assertLess(time.monotonic() - start, 2.8)

    def test_games_from_real_processes(self):
        procs = FixtureProcesses()
        self.addCleanup(procs.close)
        procs.start("cs2")
        procs.start("arena", in_games_dir=True)
        self.start(daemon=True)
        b = self.open()
        b.wait_text("status-sub", "1 programa acelerado")
        self.assertEqual(b.js("return document.querySelector('#games-container .game-name').textContent"),
                         "Counter-Strike 2")
        self.assertIn("Novo jogo detectado: arena", b.text("prompt-container"))
        b.js("document.querySelector('#prompt-container .btn-primary').click()")
        b.wait_text("status-sub", "2 programas acelerados")
        self.assertEqual(b.text("prompt-container"), "")
        b.js("[...document.querySelectorAll('#games-container .game')].find(r => r.dataset.id === 'arena')"
             ".querySelector('.switch-btn').click()")
        b.wait_for(lambda: "Otimização pausada" in b.text("games-container"), message="the paused row")

    def test_long_urls_from_another_origin_change_nothing(self):
        procs = FixtureProcesses()
        self.addCleanup(procs.close)
        procs.start("cs2")
        d = self.start(daemon=True)
        site = AttackerSite()
        self.addCleanup(site.close)
        b = self.browser
        b.open(site.url)
        b.wait_for(lambda: b.driver.title == "done", timeout=10, message="the attacker's posts to settle")
        import urllib.request
        with urllib.request.urlopen(URL + "/api/status", timeout=5) as r:
            self.assertIn(b'"detection_enabled":true', r.read())
        self.assertFalse(os.path.exists(os.path.join(d.root, "config", "kestrune", "games.json")))
        self.assertEqual(d.daemon.commands("SET_DNS"), [])
        with urllib.request.urlopen(URL + "/api/games", timeout=5) as r:
            self.assertIn(b'"id":"cs2"', r.read())

    def test_markup_in_a_process_name_stays_text(self):
        # File names carry the markup into /proc/<pid>/comm (15 bytes at most there).
        names = ["<svg onload=x>", "<img src=x onerror=alert(1)>"]
        procs = FixtureProcesses()
        self.addCleanup(procs.close)
        for n in names:
            procs.start(n, in_games_dir=True)
        self.start()
        b = self.browser
        # Any handler that ran would touch `x` or call alert.
        b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            Object.defineProperty(window, 'x', {get() { window.__ran = 1; return 1; }});
            window.alert = () => { window.__ran = 2; };"""})
        self.open()
        b.wait_for(lambda: "<svg onload=x>" in b.text("prompt-container"), message="the prompt")
        time.sleep(1.6)
        text = b.text("prompt-container")
        self.assertIn("Novo jogo detectado: <svg onload=x>", text)
        self.assertIn("Novo jogo detectado: <img src=x oner", text)
        self.assertEqual(b.js("return document.querySelectorAll("
                              "'#prompt-container svg, #prompt-container img, #games-container svg, #games-container img')"
                              ".length"), 0)
        self.assertIsNone(b.js("return window.__ran === undefined ? null : window.__ran"))


if __name__ == "__main__":
    reason = missing_browser() or (None if desktop_binary() else "KESTRUNE_DESKTOP does not name the built program")
    reason = reason or enter_private_namespaces()
    if reason:
        print("SKIPPED: " + reason)
        sys.exit(SKIP_EXIT)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
