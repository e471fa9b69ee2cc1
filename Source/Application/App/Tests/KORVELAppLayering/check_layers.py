#!/usr/bin/env python3
"""Fails on any #include that runs upwards between the application's layers.

The layers, lowest first. A file may include its own folder and any folder of a lower layer.
Services form one layer, but they may include only services listed before them, so they never
form a cycle. The programs may include anything, and nothing includes them. Tests are not checked.
"""
import os
import re
import sys
import tempfile

FOUNDATION = ["Foundation"]
SERVICES = [
    "Attachments", "Appearance", "Reader", "Runtime", "Providers", "LocalModels",
    "Export", "ExportPDF", "Companion", "Backup", "Audio", "Announcements",
]
WORKSPACE = ["Application"]
VIEWS = ["Views"]
PROGRAMS = ["AttachmentProbe", "Tools", "main.cpp"]
UNCHECKED = ["Tests", "Resources"]

LAYERS = [FOUNDATION, SERVICES, WORKSPACE, VIEWS, PROGRAMS]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cpp.in", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def rank(folder):
    """(layer, position among the services) of a top-level folder, or None if unknown."""
    for layer, folders in enumerate(LAYERS):
        if folder in folders:
            return (layer, folders.index(folder) if folders is SERVICES else 0)
    return None


def may_include(source, target):
    if source == target:
        return True
    s, t = rank(source), rank(target)
    if t is None:
        return True  # a library below the application (KORVELCore, Qt, …)
    if s is None:
        return False
    if target in PROGRAMS:
        return False
    if s[0] != t[0]:
        return t[0] < s[0]
    if source in SERVICES:
        return t[1] < s[1]
    return False  # two programs


def violations(root):
    found = []
    known = set(f for layer in LAYERS for f in layer) | set(UNCHECKED)
    for entry in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, entry)) and entry not in known:
            found.append(f"{entry}/: a folder that is in no layer")
    for folder, _, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        top = relative.split(os.sep)[0] if relative != "." else None
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            source = top if top else name
            if source in UNCHECKED:
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                target = included.split("/")[0]
                if "/" not in included or not os.path.exists(os.path.join(root, included)):
                    continue
                if not may_include(source, target):
                    line = text.count("\n", 0, match.start()) + 1
                    found.append(f"{os.path.relpath(path, root)}:{line}: includes {included}")
    return found


def self_test():
    """The check passes a tree that keeps the rule and fails one upward include."""
    with tempfile.TemporaryDirectory() as root:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        write("Foundation/Base.h", "#pragma once\n")
        write("Attachments/Net.h", '#include "Foundation/Base.h"\n')
        write("Providers/Provider.h", '#include "Attachments/Net.h"\n')
        write("Application/Model.h", '#include "Providers/Provider.h"\n')
        write("Views/View.h", '#include "Application/Model.h"\n')
        if violations(root):
            print("a tree that keeps the rule was refused:", violations(root))
            return 1
        cases = [
            ("Foundation/Up.h", '#include "Providers/Provider.h"\n'),   # foundation to a service
            ("Attachments/Up.h", '#include "Providers/Provider.h"\n'),   # a service cycle
            ("Providers/Up.h", '#include "Application/Model.h"\n'),     # a service to the workspace
            ("Application/Up.h", '#include "Views/View.h"\n'),          # the workspace to a view
        ]
        for path, text in cases:
            write(path, text)
            found = violations(root)
            os.remove(os.path.join(root, path))
            if len(found) != 1 or not found[0].startswith(path):
                print(f"{path} was not refused alone: {found}")
                return 1
    print("the check refuses each upward include")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    found = violations(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layering")
        return 1
    print("every include runs downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
