"""A drag source for the drop tests: a small GTK 4 window offering files the way a
file manager does, as a GdkFileList with text/uri-list beside it (arguments are
paths, or addresses with a scheme for links).

Runs under the system's Python, which has the GTK bindings (python3-gi,
gir1.2-gtk-4.0). It prints one line per event on standard output:
  ready                    the window is shown
  drag-begin               a drag has started from it
  drag-end                 the drag has ended: the target has finished the drop
"""

import sys

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, Gio, GLib, GObject, Gtk  # noqa: E402

TITLE = "zelvora drag source"


def say(*words):
    print(*words, flush=True)


def content(files):
    uris = "".join(f.get_uri() + "\r\n" for f in files).encode("utf-8")
    listed = GObject.Value(Gdk.FileList, Gdk.FileList.new_from_list(files))
    return Gdk.ContentProvider.new_union([
        Gdk.ContentProvider.new_for_value(listed),
        Gdk.ContentProvider.new_for_bytes("text/uri-list", GLib.Bytes.new(uris)),
    ])


def main(items):
    files = [Gio.File.new_for_uri(i) if "://" in i else Gio.File.new_for_path(i) for i in items]

    def activate(app):
        window = Gtk.ApplicationWindow(application=app, title=TITLE)
        window.set_default_size(200, 200)
        area = Gtk.Label(label="drag")
        source = Gtk.DragSource(actions=Gdk.DragAction.COPY)
        source.connect("prepare", lambda *_: content(files))
        source.connect("drag-begin", lambda *_: say("drag-begin"))
        source.connect("drag-end", lambda *_: say("drag-end"))
        area.add_controller(source)
        window.set_child(area)
        window.connect("map", lambda *_: say("ready"))
        window.present()

    app = Gtk.Application(flags=Gio.ApplicationFlags.NON_UNIQUE)
    app.connect("activate", activate)
    return app.run([])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
