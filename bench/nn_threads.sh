#!/usr/bin/env bash
# A network build (-f NN: growing, then priming) with the tensor library's
# default threads against the same build under OMP_NUM_THREADS=1, on iris,
# a 214-row table of 9 attributes and 6 classes, and a 20,000-row table of
# 16 attributes. The two runs alternate, so a change in the machine's load
# falls on both; each line prints the median seconds of both and the ratio
# default / one thread (goal: at most 1.3 on the small tables, at most 1.0
# on 20,000 rows), and whether the two predictors are the same (but for
# the line with the build's time).
#
#   bench/nn_threads.sh [repeats]      (from the repository, after scripts/build; default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/bin:$PATH
unset OMP_NUM_THREADS
repeats=${1:-3}
tessaro=$PWD/build/bin/tessaro
work=$(mktemp -d /tmp/nn_threads.XXXXXX)
trap 'rm -rf "$work"' EXIT

# rows, attributes, classes, path: numbers on a 0.01 grid, classes that
# follow the first two attributes, with noise, under a header ending in "class".
make_table() {
  python3 - "$@" <<'EOF'
import sys, numpy as np
n, d, k, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
r = np.random.RandomState(1)
X = np.floor(r.random_sample((n, d)) * 10000) / 100
y = np.minimum(k - 1, np.floor(((X[:, 0] + X[:, 1]) / 200 + 0.1 * r.random_sample(n)) * k)).astype(int)
with open(path, 'w') as f:
    f.write(','.join(['a%d' % i for i in range(d)] + ['class']) + '\n')
    for row, c in zip(X, y):
        f.write(','.join('%.2f' % v for v in row) + ',c%d\n' % c)
EOF
}

# Seconds of one build of $1 into $2, in its own folder.
build_secs() {
  local table=$1 out=$2 t0
  shift 2
  mkdir -p "$out" && cd "$out"
  t0=$EPOCHREALTIME
  "$@" "$tessaro" "$table" -target class -f NN -o a.py -y >log 2>&1 || { echo "build failed: see $out/log" >&2; exit 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", b - a }'
  cd - >/dev/null
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cp examples/iris.csv "$work/iris.csv"
make_table 214 9 6 "$work/small6.csv"
make_table 20000 16 3 "$work/rows20000.csv"

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $repeats alternating pairs each"
printf "%-12s %12s %14s %8s %10s\n" table "default s" "1 thread s" ratio "same a.py"
for name in iris small6 rows20000; do
  : >"$work/d" && : >"$work/o"
  same=yes
  for ((i = 0; i < repeats; i++)); do
    build_secs "$work/$name.csv" "$work/$name-d" env >>"$work/d"
    build_secs "$work/$name.csv" "$work/$name-o" env OMP_NUM_THREADS=1 >>"$work/o"
    # the predictors differ only in the line that tells the build's time
    cmp -s <(grep -v '^# Total compiler execution time' "$work/$name-d/a.py") \
      <(grep -v '^# Total compiler execution time' "$work/$name-o/a.py") || same=no
  done
  d=$(median <"$work/d") o=$(median <"$work/o")
  printf "%-12s %12s %14s %8.2f %10s\n" "$name" "$d" "$o" "$(awk -v d="$d" -v o="$o" 'BEGIN { print d / o }')" "$same"
done
