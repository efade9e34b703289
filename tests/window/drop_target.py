#!/usr/bin/env python3
"""A small window that takes a drop as another program does: it asks the drag for TARGET
(text/uri-list as a file manager or a chat program asks, UTF8_STRING as a text field does) and
prints one JSON line with the drop's targets and what TARGET gave ("uris" for a URI list,
"text" otherwise).

The window test drags from the Kalvoro window onto it with xdotool; GTK runs the drag (XDND).
(One target per drop: GTK's drop side takes a second request of a drop only after its first
drop has ended.)

Usage: drop_target.py TITLE TARGET
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

URI_LIST = "text/uri-list"


def main():
    title, asked = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title=title)
    window.set_default_size(200, 200)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="drop here"))
    window.add(area)
    area.drag_dest_set(Gtk.DestDefaults.MOTION | Gtk.DestDefaults.HIGHLIGHT,
                       [Gtk.TargetEntry.new(asked, 0, 0)], Gdk.DragAction.COPY)
    offered = []

    def on_drop(widget, context, _x, _y, time):
        offered[:] = [target.name() for target in context.list_targets()]
        widget.drag_get_data(context, Gdk.Atom.intern(asked, False), time)
        return True

    def on_data(_widget, context, _x, _y, data, _info, time):
        got = ({"uris": data.get_uris() or []} if asked == URI_LIST
               else {"text": (data.get_data() or b"").decode("utf-8", "replace")})
        print(json.dumps({"targets": offered, **got}), flush=True)
        Gtk.drag_finish(context, True, False, time)

    area.connect("drag-drop", on_drop)
    area.connect("drag-data-received", on_data)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
