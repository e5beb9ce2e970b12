"""Prints, as JSON, what a screen reader finds of one process on the accessibility
bus: every node below its application with role, name, text and states, in tree
order with its depth.

Run by Debian's own Python, which has pyatspi (python3-pyatspi), with the session
bus of the process in DBUS_SESSION_BUS_ADDRESS:  a11y_tree.py PID
"""

import json
import sys

import pyatspi


def text_of(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, text.characterCount)


def walk(node, depth, out):
    if node is None or depth > 60:
        return
    out.append({"role": node.getRoleName(), "name": node.name, "text": text_of(node),
                "states": sorted(pyatspi.stateToString(s) for s in node.getState().getStates()),
                "depth": depth})
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1, out)


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, 0, out)
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
