#!/usr/bin/env bash
# The speed figures of the data meter, the cleaner, the forest predictor (with
# and without the run's options) and start-up, each beside its reference
# measured in the same run.
#
#   bench/speed_table.sh [--full]     (from the repository, after scripts/build)
#
# --full adds the data meter on 10^6 rows (minutes). References: the bare
# sort and the plain read are printed by bench_capacity and bench_clean,
# numpy's loadtxt by bench_predict; the same learners in scikit-learn and
# the boosting library's own default fit run when their Python packages are
# installed, else the line says "not installed".
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/bin:$PATH OMP_WAIT_POLICY=passive
bin=build/bin
full=${1:-}
[ -x /usr/bin/time ] || { echo "speed_table: needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d /tmp/speed_table.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Seconds, peak resident MB and CPU seconds (user + system) of a command:
# "secs mb cpu". On a shared machine the CPU time says more than the wall
# time; the load is printed first.
timed() {
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$work/rss" "$@" >"$work/out" 2>"$work/err"
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v r="$(tail -n 1 "$work/rss")" \
    'BEGIN { split(r, f, " "); printf "%.2f %d %.2f\n", b - a, f[1] / 1024, f[2] + f[3] }'
}

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# A clean table: 19 attributes on a 0.01 grid and k classes that follow the
# first two, with noise.
make_table() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys, numpy as np
n, k, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
r = np.random.RandomState(1)
X = np.floor(r.random_sample((n, 19)) * 10000) / 100
y = np.minimum(k - 1, np.floor(((X[:, 0] + X[:, 1]) / 200 + 0.1 * r.random_sample(n)) * k))
y[:k] = np.arange(k)
np.savetxt(path, np.column_stack([X, y]), fmt='%.17g', delimiter=',')
EOF
}

have() { python3 -c "import $1" 2>/dev/null; }

echo "== data meter: tessaro-tool capacity on a clean table (20 columns)"
mkdir -p "$work/m5" && make_table 100000 5 "$work/m5/clean.csv"
read -r s mb cpu < <(timed "$bin/tessaro-tool" capacity -inputfile "$work/m5/clean.csv" -json)
echo "10^5 rows: $s s ($cpu s CPU), peak $mb MB          (goal: <= 8 s)"
ours5=$s
if [ "$full" = --full ]; then
  mkdir -p "$work/m6" && make_table 1000000 10 "$work/m6/clean.csv"
  read -r s mb cpu < <(timed "$bin/tessaro-tool" capacity -inputfile "$work/m6/clean.csv" -json)
  echo "10^6 rows: $s s ($cpu s CPU), peak $mb MB          (goal: <= 90 s, <= 1024 MB)"
else
  echo "10^6 rows: skipped (run with --full)"
fi

echo "== the same learners in scikit-learn on 10^5 rows, one core"
if have sklearn; then
  read -r s mb _ < <(timed env OMP_NUM_THREADS=1 python3 - "$work/m5/clean.csv" <<'EOF'
import sys, numpy as np
from sklearn.ensemble import ExtraTreesClassifier
from sklearn.neural_network import MLPClassifier
a = np.loadtxt(sys.argv[1], delimiter=',')
r = np.random.RandomState(0)
for table in (a, np.column_stack([r.random_sample(a.shape), r.randint(0, 5, len(a))])):
    t = table[r.permutation(len(table))]
    half = len(t) // 2
    f = ExtraTreesClassifier(random_state=0).fit(t[:half, :-1], t[:half, -1])
    f.score(t[half:, :-1], t[half:, -1])
t = a[r.permutation(len(a))]
# one hidden layer as wide as the data meter makes it on such tables
MLPClassifier(hidden_layer_sizes=(9,), batch_size=32, random_state=0).fit(t[:len(t) // 2, :-1], t[:len(t) // 2, -1])
EOF
)
  echo "scikit-learn: $s s; tessaro-tool capacity: $ours5 s ($(awk -v a="$s" -v b="$ours5" 'BEGIN { printf "%.1f", a / b }')x faster; goal >= 10x)"
else
  echo "scikit-learn: not installed (python3-sklearn)"
fi

echo "== plain capacity routine against a bare sort of the same rows"
"$bin/bench_capacity" 1000000 0 | grep '^plain'
echo "(goal: ratio <= 1.3)"

echo "== table cleaner on mixed rows against a plain read"
"$bin/bench_clean" 1000000 | tail -2
echo "(goal: >= 200 MB/s per core, equal peaks)"

echo "== forest predictor a.py against numpy's loadtxt of the same table"
"$bin/bench_predict" | grep -Ei 'load|case|forest|RF'
echo "(goal: command line >= 200000 rows/s on 10^6 rows)"

echo "== forest predictor a.py built with a named target, an ignored column, -trim, a text column, one 100,000-character cell (10^6 rows, 390 MB)"
"$bin/bench_predict_options"
echo "(goal: each case within 2x the no-target predictor, peak < 300 MB, output as the reference; -trim within 2x of the run without it; the long cell within 1.5x time and memory of the text column)"

echo "== start-up"
best=999
for _ in 1 2 3 4 5; do
  read -r s mb _ < <(timed "$bin/tessaro" --version)
  best=$(awk -v a="$s" -v b="$best" 'BEGIN { print (a < b ? a : b) }')
done
read -r py _ < <(timed python3 -c pass)
echo "tessaro --version: $(printf '%.2f' "$best") s (best of 5), $(ldd "$bin/tessaro" | wc -l) shared libraries; python3 -c pass: $py s   (goal: <= 0.15 s)"

echo "== whole -f RF run, 16000 rows, 26 classes"
python3 - "$work/letters.csv" <<'EOF'
import sys, numpy as np
r = np.random.RandomState(3)
n, k = 16000, 26
y = r.randint(0, k, n)
X = r.normal(size=(n, 16)) + y[:, None] * r.normal(size=(1, 16)) * 0.4
with open(sys.argv[1], 'w') as f:
    f.write(','.join(f'a{i}' for i in range(16)) + ',letter\n')
    for row, c in zip(X, y):
        f.write(','.join('%.4f' % v for v in row) + ',' + chr(65 + c) + '\n')
EOF
read -r s mb _ < <(cd "$work" && timed "$OLDPWD/$bin/tessaro" letters.csv -f RF -y -o rf.py)
if have xgboost; then
  read -r ref _ < <(timed python3 - "$work/letters.csv" <<'EOF'
import sys, numpy as np, xgboost
a = np.genfromtxt(sys.argv[1], delimiter=',', skip_header=1, dtype=None, encoding=None)
X = np.array([list(r)[:-1] for r in a], dtype=float)
y = np.array([ord(r[-1]) - 65 for r in a])
xgboost.XGBClassifier().fit(X, y)
EOF
)
  echo "tessaro -f RF: $s s; the library's default fit: $ref s ($(awk -v a="$s" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')x; goal <= 1x)"
else
  echo "tessaro -f RF: $s s, peak $mb MB; the library's own default fit: not installed (python3-xgboost)"
fi
