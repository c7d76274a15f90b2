#!/usr/bin/python3
"""A GTK program that pastes from the clipboard once, as a user's paste would, and ends: prints the
formats the clipboard offers ("TYPES <format> ..."), then the data of the format named on the
command line (text/plain;charset=utf-8 when none is), hex-encoded ("DATA <hex>", "DATA" alone when
nothing came). Runs on whichever display GDK_BACKEND and the environment name.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

MIME = sys.argv[1] if len(sys.argv) > 1 else "text/plain;charset=utf-8"
# The compositor offers the clipboard to a client once its window is shown; an empty list is asked
# again for this long before it is taken for an empty clipboard.
PATIENCE_MS = 5000
STEP_MS = 100


def main():
    window = Gtk.Window(title="Clipboard reader")
    window.show_all()
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    waited = [0]

    def read():
        found, targets = clipboard.wait_for_targets()
        names = [target.name() for target in targets] if found and targets else []
        if not names and waited[0] < PATIENCE_MS:
            waited[0] += STEP_MS
            return True
        print("TYPES " + " ".join(names), flush=True)
        data = clipboard.wait_for_contents(Gdk.Atom.intern(MIME, False)) if names else None
        raw = data.get_data() if data is not None else None
        print(("DATA " + raw.hex()) if raw else "DATA", flush=True)
        Gtk.main_quit()
        return False

    GLib.timeout_add(STEP_MS, read)
    Gtk.main()


if __name__ == "__main__":
    main()
