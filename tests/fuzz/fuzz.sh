#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of tests/fuzz.
#   fuzz.sh build BINDIR                 configure (clang) and build them
#                                        (FUZZ_OPT=-O1 for long runs)
#   fuzz.sh run BINDIR TARGET RUNS       run one for RUNS inputs after its seeds
#   fuzz.sh targets                      list the targets
# Seeds come from the test fixtures; new inputs the fuzzer keeps go to
# BINDIR/corpus/TARGET, never into the source tree. A crash, a sanitizer
# report or an input that runs past the time limit ends with a failure.
# A run starts from the seeds alone, leaves out the operands of the
# comparisons the target makes (some are addresses) and runs without address
# randomisation where the system allows it (some parsers' paths follow
# addresses), so one FUZZ_SEED gives the same inputs run after run.
# FUZZ_LONG=1 (bench/fuzz) keeps the inputs of earlier runs and lets the
# comparisons guide the mutations: it reaches further, but not the same way
# twice.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
TARGETS=(csv clean pyliteral pyjson jinja pyformat vlmstate options xmlrpc http keyfile cloudreply network report)

seeds_of() {
  local t=$1
  echo "$here/seeds/$t"
  case $t in
    csv | clean) echo "$root/tests/data" ;;
    jinja) echo "$root/templates" ;;
    pyjson) echo "$root/tests/reporting" ;;
    http) echo "$here/seeds/xmlrpc" ;;
    report) echo "$root/tests/reporting/full_report" ;;
  esac
}

case "${1:-}" in
  targets) printf '%s\n' "${TARGETS[@]}" ;;
  build)
    bin=$2
    export PATH=/usr/bin:$PATH
    cmake -S "$here" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=None -DFUZZ_OPT="${FUZZ_OPT:--O0}" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$bin" -j"${TESSARO_JOBS:-2}"
    ;;
  run)
    bin=$2 t=$3 runs=$4
    long=${FUZZ_LONG:-0}
    [ "$long" = 1 ] || rm -rf "$bin/corpus/$t"
    mkdir -p "$bin/corpus/$t" "$bin/artifacts/$t"
    export TMPDIR="${TMPDIR:-/tmp}" PATH=/usr/bin:$PATH
    # Leaks are reported at exit of each run's process, not per input.
    export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    mapfile -t seeds < <(seeds_of "$t")
    fixed=()
    if [ "$long" != 1 ] && setarch "$(uname -m)" -R true 2>/dev/null; then fixed=(setarch "$(uname -m)" -R); fi
    exec "${fixed[@]}" "$bin/${t}_fuzz" -runs="$runs" -seed="${FUZZ_SEED:-1}" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
      -use_cmp="$long" -print_final_stats=1 -artifact_prefix="$bin/artifacts/$t/" "$bin/corpus/$t" "${seeds[@]}"
    ;;
  *)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
