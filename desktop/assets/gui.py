#!/usr/bin/env python3
# Kestrune window: a fixed-size GTK window around the local page, with a tray icon.
# Written by kestrune-desktop at every start; the desktop ends when this program ends.
import os
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
try:
    gi.require_version("WebKit2", "4.1")
except ValueError:
    try:
        gi.require_version("WebKit2", "4.0")
    except ValueError:
        pass  # no web view: the window shows a label instead

from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("kestrune")
GLib.set_application_name("Kestrune")

HERE = os.path.dirname(os.path.abspath(__file__))
ICON_CANDIDATES = [
    "/usr/share/icons/hicolor/128x128/apps/kestrune.png",
    os.path.expanduser("~/.local/share/icons/hicolor/128x128/apps/kestrune.png"),
    "/usr/share/pixmaps/kestrune.png",
    os.path.join(HERE, "../../../assets/kestrune.png"),
    os.path.join(HERE, "assets/kestrune.png"),
]

icon_file = next((p for p in ICON_CANDIDATES if os.path.isfile(p)), None)
if icon_file:
    try:
        Gtk.Window.set_default_icon_from_file(icon_file)
    except Exception:
        Gtk.Window.set_default_icon_name("kestrune")
else:
    Gtk.Window.set_default_icon_name("kestrune")

url = sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:4545"

window = Gtk.Window(title="Kestrune")
window.set_default_size(380, 580)
window.set_resizable(False)
window.set_position(Gtk.WindowPosition.CENTER)


def on_delete(widget, event):
    # Closing only hides the window; the tray or a signal ends the program.
    widget.hide()
    return True


window.connect("delete-event", on_delete)

try:
    from gi.repository import WebKit2

    view = WebKit2.WebView()
    view.get_settings().set_enable_developer_extras(False)
    view.load_uri(url)
    window.add(view)
except Exception:
    window.add(Gtk.Label(label="Kestrune rodando em {}\nWebKit2 não disponível.".format(url)))


def quit_app(*_args):
    Gtk.main_quit()


def show_window(*_args):
    window.show_all()
    window.present()


def toggle_window(*_args):
    if window.get_visible():
        window.hide()
    else:
        show_window()


def build_menu():
    menu = Gtk.Menu()
    open_item = Gtk.MenuItem(label="Abrir Kestrune")
    open_item.connect("activate", show_window)
    quit_item = Gtk.MenuItem(label="Sair")
    quit_item.connect("activate", quit_app)
    menu.append(open_item)
    menu.append(quit_item)
    menu.show_all()
    return menu


tray = None
try:
    gi.require_version("XApp", "1.0")
    from gi.repository import XApp

    tray = XApp.StatusIcon()
    tray.set_icon_name("kestrune")
    tray.set_tooltip_text("Kestrune - Otimização Ativa")
    tray.set_secondary_menu(build_menu())
    tray.connect("activate", lambda *_a: toggle_window())
    tray.set_visible(True)
except Exception:
    tray = None
if tray is None:
    try:
        gi.require_version("AyatanaAppIndicator3", "0.1")
        from gi.repository import AyatanaAppIndicator3 as AppIndicator

        tray = AppIndicator.Indicator.new(
            "kestrune", icon_file or "kestrune", AppIndicator.IndicatorCategory.APPLICATION_STATUS)
        tray.set_status(AppIndicator.IndicatorStatus.ACTIVE)
        tray.set_menu(build_menu())
    except Exception:
        tray = None

show_window()

for signum in (signal.SIGINT, signal.SIGTERM):
    signal.signal(signum, quit_app)
# Python runs its signal handlers only between bytecodes; a periodic wake-up lets them run
# while GTK sleeps in its main loop.
GLib.timeout_add_seconds(1, lambda: True)
Gtk.main()
sys.exit(0)
