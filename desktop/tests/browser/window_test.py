"""The window program as kestrune-desktop starts it, under Xvfb."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import SKIP_EXIT  # noqa: E402
from desktop_harness import Desktop, desktop_binary, enter_private_namespaces  # noqa: E402

ARTEFACTS = Path(os.environ.get("KESTRUNE_ARTEFACTS", "artefacts"))
TYPELIBS = "/usr/lib/x86_64-linux-gnu/girepository-1.0"
# Debian's python3 carries the GObject bindings; a python3 of its own earlier on PATH would not.
SYSTEM_PATH = "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"


def missing_tools():
    for tool in ("Xvfb", "xdotool", "import"):
        if not shutil.which(tool):
            return "%s is not installed (scripts/setup.sh installs it)" % tool
    probe = subprocess.run(["/usr/bin/python3", "-c", "import gi, Xlib; gi.require_version('Gtk', '3.0')"],
                           capture_output=True)
    if probe.returncode != 0:
        return "python3-gi, GTK 3 or python3-xlib is missing for /usr/bin/python3"
    return None


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path("/proc", entry, "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(entry))
    return out


def alive(pid):
    try:
        return Path("/proc", str(pid), "stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def xenv(self):
        return dict(os.environ, DISPLAY=self.x.display)

    def start(self):
        d = Desktop(desktop_binary(), path=SYSTEM_PATH,
                    env={"DISPLAY": self.x.display, "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        self.addCleanup(d.stop)
        return d

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.xenv(), capture_output=True, text=True).stdout

    def window(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ids = self.xdotool("search", "--onlyvisible", "--name", "^Kestrune$").split()
            if ids:
                return ids[0]
            time.sleep(0.2)
        raise AssertionError("no visible window titled Kestrune")

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        return dict(line.split("=", 1) for line in out.split())

    def screenshot(self, wid, name):
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTEFACTS / name
        subprocess.run(["import", "-window", wid, str(path)], env=self.xenv(), check=True)
        colours, mean = subprocess.run(["convert", str(path), "-colorspace", "Gray", "-format", "%k %[fx:mean]", "info:"],
                                       capture_output=True, text=True).stdout.split()
        return path, int(colours), float(mean)

    def window_program(self, desktop):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            kids = [p for p in children(desktop.proc.pid) if "gui.py" in Path("/proc", str(p), "cmdline").read_text()]
            if kids:
                return kids[0]
            time.sleep(0.1)
        raise AssertionError("no window program under the desktop:\n" + desktop.output())

    def close_window(self, wid):
        # What a window manager does for the close button: WM_DELETE_WINDOW.
        from Xlib import X, display, protocol
        dpy = display.Display(self.x.display)
        win = dpy.create_resource_object("window", int(wid))
        protocols, delete = dpy.intern_atom("WM_PROTOCOLS"), dpy.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(ev, event_mask=X.NoEventMask)
        # A round trip, not a flush: with one busy core, flush-then-close lost the message in
        # most tries and the window never heard of the close; after sync() the server has sent it.
        dpy.sync()
        dpy.close()

    def test_window_shows_the_page_and_outlives_a_close(self):
        d = self.start()
        wid = self.window()
        g = self.geometry(wid)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), ("380", "580"))
        time.sleep(2.5)  # first status poll and paint
        path, colours, mean = self.screenshot(wid, "window.png")
        # the page: many shades on a dark background
        self.assertGreater(colours, 20, "the window looks blank: %s" % path)
        self.assertLess(mean, 0.25, "the window does not show the dark page: %s" % path)
        script = self.window_program(d)
        self.assertTrue((Path(d.home) / ".local/share/kestrune/gui.py").is_file())
        self.assertTrue((Path(d.home) / ".local/share/icons/hicolor/128x128/apps/kestrune.png").is_file())

        self.close_window(wid)
        end = time.monotonic() + 5
        while self.xdotool("search", "--onlyvisible", "--name", "^Kestrune$").split() and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(self.xdotool("search", "--onlyvisible", "--name", "^Kestrune$").split(), [])
        time.sleep(1)
        self.assertIsNone(d.proc.poll(), "closing the window ended the desktop")
        self.assertTrue(alive(script), "closing the window ended the window program")

        os.kill(script, signal.SIGTERM)
        self.assertEqual(d.proc.wait(10), 0)
        self.assertIn("Window program ended with status 0", d.output())

    def test_without_webkit_the_label_shows(self):
        # Hide WebKit's typelibs from GObject introspection in this mount namespace only.
        filtered = tempfile.mkdtemp(prefix="kestrune-typelibs-")
        for f in os.listdir(TYPELIBS):
            if not f.startswith(("WebKit2", "JavaScriptCore")):
                shutil.copy(os.path.join(TYPELIBS, f), filtered)
        subprocess.run(["mount", "--bind", filtered, TYPELIBS], check=True)
        self.addCleanup(shutil.rmtree, filtered, True)
        self.addCleanup(subprocess.run, ["umount", TYPELIBS])
        self.start()
        wid = self.window()
        time.sleep(1)
        path, colours, mean = self.screenshot(wid, "window-no-webkit.png")
        # GTK's light theme around a line of text, instead of the dark page
        self.assertGreater(colours, 2, path)
        self.assertGreater(mean, 0.6, path)
        probe = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('WebKit2', '4.1')"],
                               capture_output=True)
        self.assertNotEqual(probe.returncode, 0, "WebKit2 is still visible to GObject introspection")

    def test_without_python_the_browser_is_asked(self):
        bindir = tempfile.mkdtemp(prefix="kestrune-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        record = os.path.join(bindir, "xdg-open.args")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" > %s\n" % record)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        d = Desktop(desktop_binary(), path=bindir, env={"DISPLAY": self.x.display})
        self.addCleanup(d.stop)
        end = time.monotonic() + 10
        while not os.path.exists(record) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertIn("WARN kestrune_desktop::window: Falha ao iniciar interface nativa WebKit2 (No such file or "
                      "directory). Tentando navegador...", d.output())
        with open(record) as f:
            self.assertEqual(f.read(), "http://127.0.0.1:4545\n")
        time.sleep(0.5)
        self.assertIsNone(d.proc.poll(), "the desktop should serve on until SIGINT")


if __name__ == "__main__":
    reason = missing_tools() or (None if desktop_binary() else "KESTRUNE_DESKTOP does not name the built program")
    reason = reason or enter_private_namespaces()
    if reason:
        print("SKIPPED: " + reason)
        sys.exit(SKIP_EXIT)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
