#!/bin/bash
# Opens a shell in the client sandbox of the test rig, with the production
# helper serving /var/run/quillmere.sock and quillmerectl on PATH, for trying
# requests by hand; the rig is taken down when the shell exits.
#   scripts/rig-shell.sh [BUILDDIR]     (default: build, made by scripts/demo.sh)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$root/tests/rig/rig.sh" --build "${1:-$root/build}" shell
