#!/usr/bin/env bash
# The forest predictor written by this build's template beside the one
# written by the template of another revision (main unless given), each
# against numpy's loadtxt of the same 10^5 rows, measured in turns in one run.
#
#   bench/forest_template_speed.sh [REVISION] [ROUNDS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/bin:$PATH OMP_WAIT_POLICY=passive
rev=${1:-main}
work=$(mktemp -d /tmp/forest_speed.XXXXXX)
trap 'rm -rf "$work"' EXIT
other="$work/template of ${rev//\//_}"
git show "$rev:templates/predictor.jinja" >"$other"
echo "== forest predictor: this build's template against the template of $rev"
build/bin/bench_predict --forest-against "$other" "${2:-5}"
