#!/usr/bin/python3
"""Checks the layering of the tree: every quoted include of a source file under lib/, proxy/
and tools/ must name a file of a folder that the file's own folder may use (README.md,
"What each folder may use"; the table below is the same, and the two change together).

    scripts/check-layers.py [--root DIR]

Prints one line per include that reaches too far ("FILE:LINE: includes PATH, but FOLDER may
use only ...") and exits 1, or prints how many files it checked and exits 0. Angle-bracket
includes (the standard library, the third-party libraries) are always allowed. A CTest
test (check_layers, label unit) runs it over the tree.
"""

import argparse
import os
import re
import sys

UTILS = "lib/utils/"
CONFIGURE = "lib/configure/"
MQ = "lib/mq/"
TOPIC = "lib/mq/topic/"
PROTOCOL = "lib/protocol/"
WS_MSG = "lib/protocol/ws_msg/"
# The JSON member tables of the cloud bodies, which the local link's records use as well:
# they use only lib/utils/, so that ws_msg/ stays free of lib/mq/.
JSON_TABLES = ["lib/protocol/msg/json_members.h", "lib/protocol/msg/json_body.h"]
SYSTEM = "proxy/system/utils/"
PROXY_CONFIGURE = "proxy/configure/"
MANAGER = "proxy/manager/"
WEBSOCKET = "proxy/websocket/"
CLOUD = "proxy/cloud/"

_PROXY_BASE = [UTILS, CONFIGURE, MQ, WS_MSG, SYSTEM, PROXY_CONFIGURE, MANAGER]

# What a file may include, by the longest prefix of its path (a folder may always use its
# own files and those of its subfolders, unless a subfolder has a row of its own).
RULES = {
    UTILS: [],
    CONFIGURE: [UTILS],
    TOPIC: [UTILS],
    MQ: [UTILS, CONFIGURE, TOPIC],
    PROTOCOL: [UTILS, CONFIGURE, MQ],
    WS_MSG: [UTILS] + JSON_TABLES,
    "lib/protocol/msg/json_members.": [UTILS] + JSON_TABLES,
    "lib/protocol/msg/json_body.": [UTILS] + JSON_TABLES,
    SYSTEM: [UTILS],
    PROXY_CONFIGURE: [UTILS, CONFIGURE, MQ],
    MANAGER: [UTILS, WS_MSG, SYSTEM],
    WEBSOCKET: _PROXY_BASE,  # never proxy/cloud/: the two meet through proxy/manager/
    CLOUD: _PROXY_BASE + [PROTOCOL],  # never proxy/websocket/
    "proxy/main.cpp": ["lib/", "proxy/"],  # the start-up sequence wires everything
    "tools/cloudctl/": [UTILS, MQ, PROTOCOL],  # nothing of proxy/
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def rule_for(path):
    """The longest row of RULES that `path` falls under, or None."""
    best = None
    for prefix in RULES:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def allowed(path, target):
    """Whether `path` may include `target` (both relative to the root), and its row."""
    row = rule_for(path)
    if row is None:
        return True, None
    inner = rule_for(target)
    if inner == row or (row.endswith("/") and inner and inner.startswith(row)):
        return True, row  # its own row, or a row within its own folder
    if row.endswith("/") and inner is None and target.startswith(row):
        return True, row
    for p in RULES[row]:
        if target == p or (p.endswith("/") and target.startswith(p)):
            return True, row
    return False, row


def check(root):
    problems = []
    checked = 0
    for top in ("lib", "proxy", "tools"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                full = os.path.join(dirpath, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                checked += 1
                with open(full, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        ok, best = allowed(path, target)
                        if not ok:
                            may = ", ".join([best] + RULES[best])
                            problems.append("%s:%d: includes %s, but %s may use only %s" %
                                            (path, lineno, target, best, may))
    return checked, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    checked, problems = check(args.root)
    for p in problems:
        print(p)
    if problems:
        print("layers: %d include(s) reach past what their folder may use (README.md, "
              "\"What each folder may use\")" % len(problems))
        return 1
    print("layers: %d files checked, every include within what its folder may use" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
