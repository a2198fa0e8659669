#!/usr/bin/env bash
# Builds the program, copies it into the user's data folder and starts it there; arguments go to
# the program (try --help). Settings, log, saves and imported game files are kept in that folder
# (${XDG_DATA_HOME:-~/.local/share}/KavoRecomp/KavoRecomp/), outside the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
program=$(scripts/install-program.sh build/src/KavoRecomp)
echo "run.sh: starting $program (its data folder is $(dirname "$program"))" >&2
exec "$program" "$@"
