#!/usr/bin/env bash
# Prints the compiler's and the linker's warnings found in a build log, one a line, and
# exits 1 when there is one (0 when there is none). The package tools' own notes
# ("dpkg-shlibdeps: warning: ...", "dh_...: warning: ...") are not compiler warnings and
# are left out.
#   scripts/build-warnings.sh LOG
set -euo pipefail
[ $# = 1 ] || { echo "usage: $0 LOG" >&2; exit 2; }
found=$(grep -aE '(^|: )warning: ' "$1" | grep -avE '^(dpkg|dh)[a-z_-]*: warning: ' || true)
[ -z "$found" ] && exit 0
echo "$found"
exit 1
