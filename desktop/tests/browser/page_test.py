"""The page's behaviour in headless Chromium against scripted API replies."""

import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, run_suite  # noqa: E402
from fixture_api import FixtureApi, daemon_down_status, game  # noqa: E402

PAGE = Path(__file__).resolve().parents[2] / "assets" / "index.html"
ARTEFACTS = Path(os.environ.get("KESTRUNE_ARTEFACTS", "artefacts"))

EMERALD = (0x34, 0xD3, 0x99)
ROSE = (0xFB, 0x71, 0x85)
AMBER_CLASS = "text-amber"


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.api = FixtureApi(PAGE).__enter__()
        self.addCleanup(self.api.__exit__)
        self.b = self.browser

    def load(self, wait_games=True):
        self.b.open(self.api.url + "/")
        self.b.requested_urls()  # drop what earlier tests left in the log
        if wait_games:
            self.b.wait_for(lambda: any(p.startswith("/api/games") for _, p in self.api.requests),
                            message="the first games poll")

    def sub_class(self, element_id):
        return self.b.js("return document.getElementById(arguments[0]).className", element_id)

    # --- badges and the Nameshield card -----------------------------------------------------

    def test_daemon_down_badges_and_offline_dns_reply(self):
        self.load()
        self.b.wait_for(lambda: any(p.startswith("/api/status") for _, p in self.api.requests))
        time.sleep(0.2)
        badges = {i: self.b.js("return document.querySelector('#%s .badge-value').textContent" % i)
                  for i in ("badge-local", "badge-ix", "badge-jitter", "badge-loss")}
        self.assertEqual(badges, {"badge-local": "-- ms", "badge-ix": "-- ms",
                                  "badge-jitter": "±0.5 ms", "badge-loss": "0.0%"})
        self.b.click("nameshield-toggle")
        self.b.wait_text("nameshield-sub", "Serviço em segundo plano indisponível")
        self.assertIn(AMBER_CLASS, self.sub_class("nameshield-sub"))
        self.assertEqual(self.b.js("return document.getElementById('nameshield-toggle').getAttribute('aria-checked')"),
                         "false")
        self.assertEqual(self.api.posts("/api/dns"), ["/api/dns?enabled=true"])

    def test_badges_follow_the_status_reply(self):
        cases = [
            (dict(local_rtt_ms=4, ix_rtt_ms=18.6, ix_jitter_ms=1.26, ix_loss_pct=0.25),
             ["4 ms", "19 ms", "±1.3 ms", "0.3%"]),
            (dict(local_gw_ip="192.0.2.1", relay_ping=22, jitter_reduction=14, ix_loss_pct=None, packet_loss=2),
             ["< 1 ms", "22 ms", "±14 ms", "2.0%"]),
        ]
        for members, expected in cases:
            with self.subTest(members=members):
                self.api.set(status=dict(daemon_down_status(), **members))
                self.load()
                self.b.wait_for(lambda: [self.b.js("return document.querySelector('#%s .badge-value').textContent" % i)
                                         for i in ("badge-local", "badge-ix", "badge-jitter", "badge-loss")] == expected,
                                message="badges %s" % expected)

    def test_dns_switch_follows_each_kind_of_reply(self):
        cases = [
            ({"dns_active": True, "status": "ok"}, "true", "Ativo", "text-emerald"),
            ({"dns_active": False, "status": "error", "message": "resolvectl ausente"}, "false",
             "resolvectl ausente", AMBER_CLASS),
            ({"dns_active": False, "status": "error"}, "false", "Não foi possível alterar o Nameshield", AMBER_CLASS),
            (None, "false", "Falha ao alterar o Nameshield", AMBER_CLASS),
        ]
        for reply, checked, text, cls in cases:
            with self.subTest(reply=reply):
                self.api.set(dns_reply=reply)
                self.load()
                self.b.click("nameshield-toggle")
                self.b.wait_text("nameshield-sub", text)
                self.assertIn(cls, self.sub_class("nameshield-sub"))
                self.assertEqual(self.b.js(
                    "return document.getElementById('nameshield-toggle').getAttribute('aria-checked')"), checked)

    def test_status_poll_does_not_overwrite_dns_switch_in_flight(self):
        # The daemon takes its time to switch DNS; meanwhile a status poll still says "off".
        self.api.set(dns_reply={"dns_active": True, "status": "ok"}, dns_delay=2.6)
        self.load()
        self.b.click("nameshield-toggle")
        self.b.wait_text("nameshield-sub", "Ativando...")
        polls = len([1 for m, p in self.api.requests if p.startswith("/api/status")])
        self.b.wait_for(lambda: len([1 for m, p in self.api.requests if p.startswith("/api/status")]) > polls,
                        timeout=3, message="a status poll during the DNS request")
        time.sleep(0.2)
        self.assertEqual(self.b.text("nameshield-sub"), "Ativando...")
        self.b.wait_text("nameshield-sub", "Ativo", timeout=4)
        # From now on the poll (which still reports it off) wins again.
        self.b.wait_text("nameshield-sub", "Desativado", timeout=3)

    # --- prompts and the game list ---------------------------------------------------------

    def test_pending_game_is_only_a_prompt(self):
        self.api.set(games=[game("mygame", "Meu Jogo", enabled=False, pending=True)])
        self.load()
        self.b.wait_text("status-sub", "Aguardando confirmação")
        self.assertIn("Novo jogo detectado: Meu Jogo", self.b.text("prompt-container"))
        self.assertIn("Deseja otimizar a rota deste jogo?", self.b.text("prompt-container"))
        self.assertEqual(self.b.text("games-container"), "")

    def test_active_games_rows_and_fallbacks(self):
        cases = [
            # optimized_ping 0 and no relay figure in the status: ping 66, jitter 0.8
            ([game("cs2", "Counter-Strike 2", optimized_ping=0, jitter_ms=0)], "1 programa acelerado",
             ["OTIMIZADO 66ms  ±0.8ms · 0.0% perda"]),
            ([game("cs2", "Counter-Strike 2", optimized_ping=27, jitter_ms=12, packet_loss=1.25),
              game("dota2", "Dota 2", enabled=False)], "2 programas acelerados",
             ["OTIMIZADO 27ms  ±12ms · 1.3% perda", "Otimização pausada"]),
        ]
        for games, sub, lines in cases:
            with self.subTest(sub=sub):
                self.api.set(games=games)
                self.load()
                self.b.wait_text("status-sub", sub)
                got = self.b.js("return [...document.querySelectorAll('#games-container .game-metrics')]"
                                ".map(e => e.textContent)")
                self.assertEqual(got, lines)
                self.assertEqual(self.b.text("prompt-container"), "")
        # the loss figure turns amber once there is loss
        self.assertEqual(self.b.js("return document.querySelector('#games-container .game-metrics .text-amber')"
                                   ".textContent"), "1.3% perda")

    def test_empty_list_placeholder(self):
        self.load()
        self.b.wait_text("status-sub", "0 programas acelerados")
        self.assertEqual(self.b.js("return [...document.querySelectorAll('#games-container .placeholder > div')]"
                                   ".map(e => e.textContent)"), ["Nenhum jogo ativo", "Abra um jogo para acelerar a rota"])

    def test_game_actions_send_encoded_ids(self):
        odd = "jogo & cia/1"
        self.api.set(games=[game(odd, "Jogo", enabled=False, pending=True),
                            game("cs2", "Counter-Strike 2")])
        self.load()
        self.b.wait_text("status-sub", "1 programa acelerado")
        buttons = "document.querySelectorAll('#prompt-container button')"
        self.b.js(buttons + "[0].click()")
        self.b.js(buttons + "[1].click()")
        self.b.js("document.querySelector('#games-container .switch-btn').click()")
        want = ["/api/games/accept?id=jogo%20%26%20cia%2F1", "/api/games/ignore?id=jogo%20%26%20cia%2F1",
                "/api/games/toggle?id=cs2"]
        self.b.wait_for(lambda: sorted(self.api.posts("/api/games/")) == sorted(want),
                        message="the three game requests, got %s" % self.api.posts("/api/games/"))
        # each action reloads the list at once rather than waiting for the next poll
        self.b.wait_for(lambda: [p for m, p in self.api.requests if p.startswith("/api/games")][-1] == "/api/games")

    def test_refused_toggle_puts_the_switch_back(self):
        self.api.set(games=[game("cs2", "Counter-Strike 2")])
        self.load()
        self.b.wait_text("status-sub", "1 programa acelerado")
        sw = "document.querySelector('#games-container .switch-btn')"
        self.b.js(sw + ".click()")
        self.b.wait_for(lambda: self.api.posts("/api/games/toggle"))
        # the server kept the game enabled: the row must show that, not the optimistic flip
        self.b.wait_for(lambda: self.b.js("return %s.getAttribute('aria-checked')" % sw) == "true",
                        message="the switch to follow the server")

    # --- detection switch -------------------------------------------------------------------

    def test_power_button_and_other_clients(self):
        self.api.set(games=[game("cs2", "Counter-Strike 2")])
        self.load()
        self.b.wait_text("status-sub", "1 programa acelerado")
        self.b.click("power-btn")
        self.b.wait_text("status-title", "Detecção Desativada")
        self.assertEqual(self.api.posts("/api/detection"), ["/api/detection?enabled=false"])
        self.assertIn("Detecção de jogos desativada", self.b.text("games-container"))
        # another window switches it back on; then off again: each shows within one status period
        for enabled, title in ((True, "Detecção Ativa"), (False, "Detecção Desativada")):
            self.api.update_status(detection_enabled=enabled)
            start = time.monotonic()
            self.b.wait_text("status-title", title, timeout=3)
            # one 2 s status period, plus the reply's trip on a busy machine
            self.assertLess(time.monotonic() - start, 2.8)
        self.assertEqual(self.b.text("prompt-container"), "")
        self.assertEqual(self.b.text("status-sub"), "Ative para detectar jogos")

    # --- telemetry --------------------------------------------------------------------------

    def telemetry(self, tab, **members):
        self.api.set(status=dict(daemon_down_status(), **members))
        self.load(wait_games=False)
        self.b.wait_for(lambda: any(p.startswith("/api/status") for _, p in self.api.requests))
        time.sleep(0.15)
        self.b.click("badge-" + tab)
        cells = self.b.js("return [...document.querySelectorAll('#metric-details-box .cell')].map(c => "
                          "[c.children[0].textContent, c.children[1].textContent])")
        return dict(cells)

    def test_route_mode_and_relay_texts(self):
        up = dict(tunnel_up=True, rtt_a_ms=21.4, rtt_b_ms=25.0, jitter_a_ms=1.24, jitter_b_ms=0.0)
        cases = [
            ("not up", {}, "s01 (PTT-SP Direto)", "Dual Multipath Pronto", "s01 + s02 (IX.br SP)"),
            ("egress B via A", dict(up, egress="B", primary="A"), "saída s02 · via s01", "1 rota, troca ativa", "s01 + s02"),
            ("egress A direct", dict(up, egress="A", primary="A", duplicating=True), "saída s01 · direta",
             "2 rotas (duplicado)", "s01 + s02"),
            ("parity", dict(up, egress="A", primary="B", fec=True), "saída s01 · via s02", "1 rota + paridade", "s01 + s02"),
            ("both down", dict(up, egress="A", primary="A", down_a=True, down_b=True), "saída s01 · direta",
             "1 rota, troca ativa", "nenhum"),
        ]
        for name, members, route, mode, relays in cases:
            with self.subTest(name):
                jitter = self.telemetry("jitter", **members)
                self.assertEqual(jitter["Rota Ativa"], route)
                loss = self.telemetry("loss", **members)
                self.assertEqual(loss["Proteção"], mode)
                self.assertEqual(loss["Nós IX.br"], relays)
        # the last case: both relay cells read "fora do ar" in rose on both tabs
        self.assertEqual(jitter["s01 (São Paulo)"], "fora do ar")
        self.assertEqual(loss["Perda s02"], "fora do ar")
        self.assertEqual(self.b.js("return [...document.querySelectorAll('#metric-details-box .text-rose')].length"), 2)

    def test_relay_cells_and_tab_titles(self):
        jitter = self.telemetry("jitter", tunnel_up=True, rtt_a_ms=21.4, jitter_a_ms=1.24, rtt_b_ms=0, ix_rtt_ms=19.6,
                                loss_a_pct=0.5)
        self.assertEqual(jitter["s01 (São Paulo)"], "21 ms ±1.2")
        self.assertEqual(jitter["s02 (Rio de Janeiro)"], "20 ms ±0.5")
        self.assertEqual(jitter["Jitter Medido"], "0.8 ms")
        # The measured value as it comes, whole or with its one decimal; the relay's own jitter
        # when the exchange's is not known.
        for members, shown in ((dict(ix_jitter_ms=3), "3 ms"), (dict(ix_jitter_ms=12.4), "12.4 ms"),
                               (dict(ix_jitter_ms=0, jitter_reduction=7), "7 ms")):
            with self.subTest(members):
                self.assertEqual(self.telemetry("jitter", **members)["Jitter Medido"], shown)
        self.assertEqual(self.b.text("graph-title"), "Latência e Jitter por Rota")
        titles = {}
        for tab in ("local", "ix", "jitter", "loss"):
            self.b.click("tab-" + tab)
            titles[tab] = self.b.text("graph-title")
            self.assertIn("active", self.b.js("return document.getElementById('tab-%s').className" % tab))
        self.assertEqual(titles, {"local": "Latência da Rede Local (Roteador/Wi-Fi)",
                                  "ix": "Latência até o IX.br São Paulo (PTT-SP)",
                                  "jitter": "Latência e Jitter por Rota",
                                  "loss": "Taxa de Entrega de Pacotes"})
        local = self.telemetry("local", local_rtt_ms=9)
        self.assertEqual(local, {"Gateway Local": "192.168.1.1", "Latência Local": "9 ms",
                                 "Bufferbloat": "Oscilação Local", "Conexão PC": "Interface Ativa"})
        ix = self.telemetry("ix")
        self.assertEqual(ix["Hub Central"], "lg.ix.kestrune.example")
        self.assertEqual(ix["Latência PTT-SP"], "-- ms")
        self.b.click("metrics-back")
        self.assertFalse(self.b.js("return document.getElementById('top-bar').classList.contains('hidden')"))

    def chart_pixels(self):
        return self.b.js("""
            const c = document.getElementById('metrics-chart');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const rows = [];
            for (let y = 0; y < c.height; y++) {
              const i = (y * c.width + Math.floor(c.width / 2)) * 4;
              rows.push([d[i], d[i + 1], d[i + 2], d[i + 3]]);
            }
            return {w: c.width, h: c.height, column: rows};""")

    def test_chart_with_empty_histories_is_flat_at_the_bottom_margin(self):
        self.telemetry("ix")
        px = self.chart_pixels()
        h = px["h"]
        self.assertEqual(h, 80)
        solid = [y for y, (r, g, b, a) in enumerate(px["column"]) if a > 200]
        # the optimized line (drawn last) covers the baseline: both sit at h - 12
        self.assertTrue(solid and min(solid) >= h - 15 and max(solid) <= h - 9, solid)
        r, g, b, _ = px["column"][h - 12]
        self.assertEqual((r, g, b), EMERALD)
        # grid lines at 15, 45 and 75 are faint, and the area above the line holds nothing else
        self.assertTrue(all(a < 120 for y, (_, _, _, a) in enumerate(px["column"]) if y < h - 16))

    def test_chart_scales_to_the_largest_value(self):
        self.telemetry("ix", baseline_history=[120, 120, 120], optimized_history=[30, 30, 30])
        px = self.chart_pixels()
        h = px["h"]

        def y_of(v):
            return round(h - (v / 120 * (h - 24) + 12))

        self.assertEqual(tuple(px["column"][y_of(120)][:3]), ROSE)
        self.assertEqual(tuple(px["column"][y_of(30)][:3]), EMERALD)

    # --- the page is text, whatever a process calls itself --------------------------------

    def test_markup_in_a_game_name_stays_text(self):
        names = ['<img src=x onerror=alert(1)>', '<img src=x onerror="window.__ran=1">']
        self.api.set(games=[game("x1", names[0], enabled=False, pending=True),
                            game("x2", names[1])])
        self.load()
        self.b.wait_text("status-sub", "1 programa acelerado")
        time.sleep(0.3)
        self.assertIn("Novo jogo detectado: " + names[0], self.b.text("prompt-container"))
        self.assertEqual(self.b.js("return document.querySelector('#games-container .game-name').textContent"), names[1])
        self.assertEqual(self.b.js("return document.querySelectorAll('main img').length"), 0)
        self.assertIsNone(self.b.js("return window.__ran === undefined ? null : window.__ran"))
        from selenium.common.exceptions import NoAlertPresentException
        with self.assertRaises(NoAlertPresentException):
            self.b.driver.switch_to.alert.text

    def test_no_request_leaves_the_origin(self):
        self.api.set(games=[game("cs2", "Counter-Strike 2")])
        self.b.open("about:blank")
        self.b.requested_urls()
        self.b.open(self.api.url + "/")
        self.b.wait_text("status-sub", "1 programa acelerado")
        for tab in ("badge-ix", "tab-jitter", "metrics-back", "settings-btn", "custom-dns-toggle", "settings-back"):
            self.b.click(tab)
        time.sleep(2.2)
        urls = self.b.requested_urls()
        self.assertTrue(any(u.endswith("/api/status") for u in urls))
        foreign = [u for u in urls if not u.startswith(self.api.url + "/")]
        self.assertEqual(foreign, [])

    # --- settings ---------------------------------------------------------------------------

    def test_settings_only_switch_the_fields(self):
        self.load()
        self.b.click("settings-btn")
        self.assertTrue(self.b.js("return document.getElementById('top-bar').classList.contains('hidden')"))
        disabled = "return [...document.querySelectorAll('#custom-dns-fields input')].map(i => i.disabled)"
        self.assertEqual(self.b.js(disabled), [True, True])
        self.b.click("custom-dns-toggle")
        self.assertEqual(self.b.js(disabled), [False, False])
        self.assertEqual(self.b.js("return [...document.querySelectorAll('#custom-dns-fields input')].map(i => i.placeholder)"),
                         ["9.9.9.9", "149.112.112.112"])
        self.b.click("settings-back")
        self.assertEqual(self.api.posts(), [])

    # --- how it looks -----------------------------------------------------------------------

    def test_screenshots_of_each_view(self):
        self.api.set(games=[game("valorant", "Valorant", enabled=False, pending=True),
                            game("cs2", "Counter-Strike 2", optimized_ping=23, jitter_ms=1, packet_loss=0.0),
                            game("dota2", "Dota 2", enabled=False)],
                     status=dict(daemon_down_status(), local_rtt_ms=2, local_gw_ip="192.0.2.1", ix_rtt_ms=18.4,
                                 relay_ping=19, ix_jitter_ms=1.2, ix_loss_pct=0.1, tunnel_up=True, nameshield_active=True,
                                 rtt_a_ms=18.4, rtt_b_ms=24.9, jitter_a_ms=1.2, jitter_b_ms=2.4, loss_a_pct=0.1,
                                 loss_b_pct=0.0, egress="A", primary="A", duplicating=True, fec=False,
                                 baseline_history=[48, 52, 47, 61, 49, 55, 50, 72, 51, 49, 53, 58, 50, 47, 49],
                                 optimized_history=[24, 23, 25, 22, 24, 23, 23, 26, 22, 23, 24, 23, 22, 23, 23]))
        self.load()
        self.b.wait_text("status-sub", "2 programas acelerados")
        self.b.wait_text("nameshield-sub", "Ativo")
        time.sleep(0.5)
        self.b.screenshot(str(ARTEFACTS / "page-main.png"))
        self.b.click("badge-ix")
        time.sleep(0.3)
        self.b.screenshot(str(ARTEFACTS / "page-telemetry.png"))
        self.b.click("metrics-back")
        self.b.click("settings-btn")
        time.sleep(0.4)
        self.b.screenshot(str(ARTEFACTS / "page-settings.png"))
        for name in ("page-main.png", "page-telemetry.png", "page-settings.png"):
            self.assertGreater((ARTEFACTS / name).stat().st_size, 1000)


if __name__ == "__main__":
    run_suite("__main__")
