#!/usr/bin/python3
"""A GTK window for the accessibility tests: an entry with a placeholder inside a web document
that reports its address, as browsers do. Takes commands on standard input like kiv_field_window:
  text <text>       replaces the entry's text (\\uXXXX escapes)
  caret <offset>    moves the caret (in characters)
  pid               prints the process id
  read              prints the entry's text, hex-encoded UTF-8
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Atk", "1.0")
from gi.repository import Atk, GLib, Gtk  # noqa: E402

ADDRESS = "https://mail.google.com/mail/u/0/#inbox"


class WebDocumentAccessible(Gtk.ContainerAccessible, Atk.Document):
    def do_get_document_attribute_value(self, name):
        return ADDRESS if name == "DocURL" else None

    def do_get_document_attributes(self):
        return None


class WebView(Gtk.Box):
    def do_get_accessible(self):
        if not hasattr(self, "_accessible"):
            self._accessible = WebDocumentAccessible()
            self._accessible.set_widget(self)
            self._accessible.set_role(Atk.Role.DOCUMENT_WEB)
        return self._accessible


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    window = Gtk.Window(title="Web page")
    view = WebView(orientation=Gtk.Orientation.VERTICAL)
    entry = Gtk.Entry()
    entry.set_placeholder_text("Search mail")
    view.pack_start(entry, False, False, 0)
    window.add(view)
    window.show_all()
    window.present()
    entry.grab_focus()

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        verb, _, rest = line.rstrip("\n").partition(" ")
        rest = rest.encode("utf-8").decode("unicode_escape").encode("utf-16", "surrogatepass").decode("utf-16")
        if verb == "text":
            entry.set_text(rest)
        elif verb == "caret":
            entry.set_position(int(rest))
        elif verb == "pid":
            answer(str(os.getpid()))
            return True
        elif verb == "read":
            answer(entry.get_text().encode("utf-8").hex())
            return True
        else:
            answer("error")
            return True
        answer("ok")
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    answer("ready")
    Gtk.main()


if __name__ == "__main__":
    main()
