#!/usr/bin/env python3
"""The player's page in headless Chromium: weight, time to first render, CPU while polling,
and the chart's redraw cost.

Runs against the scripted API stand-in (so the figures are the page's own, not the scan's):
    /usr/bin/python3 bench/page_bench.py [seconds of polling, default 60]
"""

import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "desktop/tests/browser"))
from browser import Browser, missing_browser  # noqa: E402
from fixture_api import FixtureApi, daemon_down_status, game  # noqa: E402

PAGE = HERE.parent / "desktop/assets/index.html"
CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds_of_tree(root_pid):
    """User + system CPU of a process and all its descendants (the browser's renderers)."""
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = Path("/proc", entry, "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            procs[int(entry)] = (int(fields[1]), (int(fields[11]) + int(fields[12])) / CLK)
    tree, frontier = {root_pid}, [root_pid]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, _) in procs.items():
            if ppid == parent and pid not in tree:
                tree.add(pid)
                frontier.append(pid)
    return sum(procs[p][1] for p in tree if p in procs)


def main():
    reason = missing_browser()
    if reason:
        print("skipped: " + reason)
        return 0
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    history = [48 + (i * 7) % 13 for i in range(60)]
    with FixtureApi(PAGE) as api:
        api.set(games=[game("cs2", "Counter-Strike 2"), game("dota2", "Dota 2", enabled=False),
                       game("arena", "arena", enabled=False, pending=True)],
                status=dict(daemon_down_status(), local_rtt_ms=2, ix_rtt_ms=18.4, relay_ping=19, tunnel_up=True,
                            baseline_history=history, optimized_history=[h // 2 for h in history]))
        b = Browser()
        try:
            print("page weight: %d bytes (one request, no other resource but the icons)" % len(api.page))
            # The page and a bare one-line page, loaded in turns, so machine noise hits both alike.
            paints = {"/": [], "/bare.html": []}
            for _ in range(15):
                for path, samples in paints.items():
                    b.open("about:blank")
                    b.open(api.url + path)
                    b.wait_for(lambda: b.js("return performance.getEntriesByName('first-contentful-paint').length") > 0)
                    samples.append(b.js("""
                        const nav = performance.getEntriesByType('navigation')[0];
                        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
                        return [fcp.startTime - nav.responseEnd, nav.domContentLoadedEventEnd - nav.responseEnd];"""))
            for what, i in (("first contentful paint", 0), ("markup parsed and script run (DOMContentLoaded end)", 1)):
                page = sorted(s[i] for s in paints["/"])
                bare = sorted(s[i] for s in paints["/bare.html"])
                print("%s after the HTML arrived: p50 %.1f ms, max %.1f ms over %d loads; a bare one-line page: "
                      "p50 %.1f ms, max %.1f ms" % (what, statistics.median(page), page[-1], len(page),
                                                    statistics.median(bare), bare[-1]))
            b.open(api.url + "/")
            b.wait_text("status-sub", "2 programas acelerados")

            b.click("badge-ix")
            per_draw = b.js("""
                const st = latestStatus, n = 500, t0 = performance.now();
                for (let i = 0; i < n; i++) drawChart(st);
                return (performance.now() - t0) / n * 1000;""")
            print("chart redraw, 60 + 60 points at 380 px: %.0f us per draw" % per_draw)
            b.click("metrics-back")

            browser_pid = b.driver.service.process.pid
            before = cpu_seconds_of_tree(browser_pid)
            t0 = time.monotonic()
            time.sleep(seconds)
            used = cpu_seconds_of_tree(browser_pid) - before
            wall = time.monotonic() - t0
            polls = len([1 for _, p in api.requests if p.startswith("/api/")])
            print("CPU while polling the main view for %.0f s: %.2f s of CPU, %.2f%% of one core "
                  "(browser and renderer together; %d API requests in the run)" % (wall, used, 100 * used / wall, polls))
        finally:
            b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
