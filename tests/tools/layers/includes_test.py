"""Which folder may include which: every #include of the project's own
headers under tools/, osc/, platform/ and stream/, read against one table.
The libraries' links follow the same lines, so a header reached across a
line is a cycle waiting for the linker, or a feature that cannot be left
out. A header in tools/ is named by its folder ("tap/loop.hpp"), never bare.

Usage: includes_test.py PROJECT_ROOT {tree,faults}
  tree    the project's own sources keep the table
  faults  a small tree with one fault of each kind is caught, each by file,
          line and rule"""
import os
import re
import sys
import tempfile

# Folder: the folders its files may include besides its own. tools/'s
# folders by name; the layers by their path from the project's root.
LAYERS = ["osc", "platform/system", "stream"]
RULES = {
    "stream": [],
    "platform/system": [],
    # The bridge's own, read here only so that no row is missing.
    "platform/sixense": ["platform/system"],
    "platform/timer": ["platform/system"],
    "osc": ["platform/system", "stream"],
    # What both programs share.
    "common": LAYERS,
    # What the tap's features are given and give (tools/CMakeLists.txt).
    "feature": ["common"] + LAYERS,
    "tap": ["common", "feature"] + LAYERS,
    "replay": ["common"] + LAYERS,
    # The features: over feature/, and the few features each really uses.
    "midi": ["common", "feature"] + LAYERS,
    "map": ["common", "feature", "midi"] + LAYERS,
    "control": ["common", "feature", "map"] + LAYERS,
    "serve": ["common", "feature"] + LAYERS,
    "web": ["common", "feature", "serve"] + LAYERS,
    "oscquery": ["common", "feature", "serve", "web"] + LAYERS,
    # The tap's program: makes the features and wires them to each other.
    "tap_program": ["common", "feature", "tap", "map", "midi", "control", "web", "oscquery", "serve"] + LAYERS,
}
SCANNED = ["tools", "osc", "platform", "stream"]
SOURCES = (".hpp", ".cpp", ".h", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def folder_of(root, path):
    """The table's name for the folder `path` (from the root) lies in."""
    parts = path.split("/")
    if parts[0] == "tools":
        return parts[1] if len(parts) > 2 else None
    if parts[0] == "platform":
        return "/".join(parts[:2])
    return parts[0]


def named_folder(root, name):
    """The folder an include from the project's root or tools/ names; None
    when it names no header of the project's (a system or library header)."""
    parts = name.split("/")
    if len(parts) < 2:
        return None
    if parts[0] in ("osc", "stream") and os.path.isfile(os.path.join(root, name)):
        return parts[0]
    if parts[0] == "platform" and len(parts) > 2 and os.path.isfile(os.path.join(root, name)):
        return "/".join(parts[:2])
    if os.path.isfile(os.path.join(root, "tools", name)):
        return parts[0]
    return None


def bare_folder(root, path, name):
    """The folder a bare include in a layer reaches: its own, else the
    first layer that holds the header; None for none of the project's."""
    for folder in [os.path.dirname(path)] + LAYERS + ["platform/sixense", "platform/timer"]:
        if os.path.isfile(os.path.join(root, folder, name)):
            return folder_of(root, folder + "/" + name)
    return None


def faults(root):
    """Each broken rule: "FILE:LINE: RULE" (FILE from the root)."""
    found = []
    for top in SCANNED:
        for base, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                here = folder_of(root, path)
                if here is None:
                    continue
                if here not in RULES:
                    found.append(f"{path}:1: folder {here}/ has no row in the table of includes")
                    continue
                allowed = set(RULES[here]) | {here}
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if not m:
                            continue
                        quoted, header = m.group(1) == '"', m.group(2)
                        where = f"{path}:{number}"
                        if "/" not in header:
                            if quoted and top == "tools":
                                found.append(f'{where}: "{header}" names no folder: a header in tools/ '
                                             f'is named by its folder, as "{here}/{header}"')
                                continue
                            # The layers find theirs by the folders their targets name.
                            target = bare_folder(root, path, header) if quoted else None
                        else:
                            target = named_folder(root, header)
                        if target is None:
                            if quoted and top == "tools" and header.split("/")[0] in RULES:
                                found.append(f'{where}: "{header}" is no header of the project\'s')
                            continue
                        if not quoted:
                            found.append(f"{where}: <{header}> is the project's own: include it in quotes")
                        elif target not in allowed:
                            found.append(f'{where}: {here}/ may not include {target}/ ("{header}"); '
                                         f"{here}/ may include {', '.join(sorted(allowed))}")
    return found


def case_tree(root):
    found = faults(root)
    for f in found:
        print(f, file=sys.stderr)
    return not found


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
        f.write(text)


def case_faults(_root):
    with tempfile.TemporaryDirectory() as root:
        for header in ["stream/contract.hpp", "osc/oscpkt.hpp", "platform/system/clock.hpp",
                       "tools/common/words.hpp", "tools/feature/sample.hpp", "tools/map/maps.hpp",
                       "tools/midi/port.hpp", "tools/web/json.hpp", "tools/tap/loop.hpp"]:
            write(root, header, "#pragma once\n")
        # What is allowed: none of it may be reported.
        write(root, "tools/map/maps.cpp", '#include "map/maps.hpp"\n\n#include <vector>\n\n'
              '#include "feature/sample.hpp"\n#include "midi/port.hpp"\n#include "osc/oscpkt.hpp"\n'
              '#include "platform/system/clock.hpp"\n#include "stream/contract.hpp"\n')
        write(root, "osc/oscpkt.cpp", '#include "oscpkt.hpp"\n#include "platform/system/clock.hpp"\n')
        # One fault of each kind.
        write(root, "tools/tap/loop.cpp", '#include "tap/loop.hpp"\n\n#include "map/maps.hpp"\n')
        write(root, "tools/web/json.cpp", '#include "json.hpp"\n')
        write(root, "tools/feature/sample.cpp", '#include <tap/loop.hpp>\n')
        write(root, "tools/common/words.cpp", '#  include "tap/gone.hpp"\n')
        write(root, "tools/garden/rake.cpp", '#include "common/words.hpp"\n')
        write(root, "stream/more.hpp", '#include "osc/oscpkt.hpp"\n')
        write(root, "platform/system/clock_posix.cpp", '#include "clock.hpp"\n#include "oscpkt.hpp"\n')
        expected = [
            "platform/system/clock_posix.cpp:2: platform/system/ may not include osc/ (\"oscpkt.hpp\"); "
            "platform/system/ may include platform/system",
            "stream/more.hpp:1: stream/ may not include osc/ (\"osc/oscpkt.hpp\"); stream/ may include stream",
            "tools/common/words.cpp:1: \"tap/gone.hpp\" is no header of the project's",
            "tools/feature/sample.cpp:1: <tap/loop.hpp> is the project's own: include it in quotes",
            "tools/garden/rake.cpp:1: folder garden/ has no row in the table of includes",
            "tools/tap/loop.cpp:3: tap/ may not include map/ (\"map/maps.hpp\"); tap/ may include common, "
            "feature, osc, platform/system, stream, tap",
            "tools/web/json.cpp:1: \"json.hpp\" names no folder: a header in tools/ is named by its folder, "
            "as \"web/json.hpp\"",
        ]
        found = sorted(faults(root))
        if found != expected:
            print("expected:\n  " + "\n  ".join(expected) + "\nfound:\n  " + "\n  ".join(found), file=sys.stderr)
            return False
        return True


def main():
    cases = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        print(f"usage: {sys.argv[0]} PROJECT_ROOT {{{','.join(cases)}}}", file=sys.stderr)
        sys.exit(2)
    if not cases[sys.argv[2]](sys.argv[1]):
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
