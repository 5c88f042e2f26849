# The stages of scripts/test.sh, their counts and the summary it ends with; sourced by it
# (and by the test of the summary, tests/e2e/test_scripts.py).
#
# The caller sets `logs` (a folder for each stage's output) and `stage_names` (every stage
# of the run, in order), and calls `stage` for each; `summary` prints the table, one line
# per stage (those never reached: "not run"), and the closing line "N passed, M failed".

# "passed failed skipped" of a CTest run from its output: "... N tests failed out of T".
count_ctest() {  # output file
  awk '
    match($0, /[0-9]+ tests? failed out of [0-9]+/) {
      split(substr($0, RSTART, RLENGTH), w, " "); failed = w[1]; total = w[6]; seen = 1
    }
    END { if (seen) print total - failed, failed, 0; else print 0, 0, 0 }' "$1"
}

# "passed failed skipped" of the pytest files of a CTest run, from its LastTest.log: each
# file's closing line ("3 passed, 1 skipped in 12.3s"); a file that failed without a
# failed test in it (a crash, a time-out) counts as one failed, one that passed without
# such a line as one passed.
count_pytest() {  # LastTest.log
  awk '
    function close_block() {
      if (!inblock) return
      if (ok) { p += (bp || bf) ? bp : 1; f += bf }
      else { p += bp; f += bf ? bf : 1 }
      s += bs; inblock = 0
    }
    /^[0-9]+\/[0-9]+ Testing: / { close_block(); inblock = 1; ok = 0; bp = bf = bs = 0; next }
    !inblock { next }
    /^Test Passed\.$/ { ok = 1; next }
    {
      line = $0
      gsub(/^=+ | =+$/, "", line)
      if (line ~ /^[0-9]+ [a-z]+(, [0-9]+ [a-z]+)* in [0-9.]+s( \([0-9:]+\))?$/) {
        sub(/ in [0-9.]+s.*$/, "", line)
        n = split(line, parts, ", ")
        bp = bf = bs = 0
        for (i = 1; i <= n; i++) {
          split(parts[i], w, " ")
          if (w[2] == "passed" || w[2] == "xpassed") bp += w[1]
          else if (w[2] == "failed" || w[2] ~ /^errors?$/) bf += w[1]
          else if (w[2] == "skipped" || w[2] == "xfailed") bs += w[1]
        }
      }
    }
    END { close_block(); print p + 0, f + 0, s + 0 }' "$1"
}

# "passed failed skipped" of scripts/fuzz-smoke.sh's report: one test per fuzzer.
count_fuzz() {  # output file
  awk '/^== [a-z0-9_]+_fuzz: / { n++ } /^FAILED: .* has no seed inputs/ { n++ }
       /^FAILED: / { f++ }
       END { print (n > f ? n - f : 0), f + 0, 0 }' "$1"
}

# One line per stage that ran: "name|result|passed|failed|skipped|seconds|note".
rows=()
record() {  # name result passed failed skipped seconds [note]
  rows+=("$1|$2|$3|$4|$5|$6|${7:-}")
}

summary() {
  local row name result p f s t note tp=0 tf=0 ran="|"
  echo
  echo "== summary"
  printf '   %-30s %-7s %7s %7s %8s %7s\n' stage result passed failed skipped time
  for row in ${rows[@]+"${rows[@]}"}; do
    IFS='|' read -r name result p f s t note <<<"$row"
    if [ "$p$f$s" = "---" ]; then
      printf '   %-30s %-7s %7s %7s %8s %5s s%s\n' "$name" "$result" - - - "$t" "${note:+  ($note)}"
    else
      printf '   %-30s %-7s %7d %7d %8d %5s s%s\n' "$name" "$result" "$p" "$f" "$s" "$t" \
        "${note:+  ($note)}"
      tp=$((tp + p))
    fi
    if [ "$f" != - ]; then tf=$((tf + f)); fi
    ran+="$name|"
  done
  for name in ${stage_names[@]+"${stage_names[@]}"}; do
    case $ran in *"|$name|"*) continue ;; esac
    if [ -n "${ORVIX_SKIP_ARM64:-}" ] && [[ $name == arm64* ]]; then
      printf '   %-30s %s\n' "$name" "left out (ORVIX_SKIP_ARM64)"
    else
      printf '   %-30s %s\n' "$name" "not run"
    fi
  done
  echo "$tp passed, $tf failed"
}

# Runs one stage: its output on the terminal and in $logs/stage-<n>.out, counted by `kind`
# (ctest; pytest DIR: the files of the CTest run in DIR; fuzz; one: the stage is one test;
# build: no tests). A failure ends the run (with the status of the failed command); a stage
# that fails without a failed test counts as one failed.
stage_n=0
stage() {  # name kind [dir] -- command...
  # (Not `dir`: the stage's command may read a caller's variable of that name.)
  local name=$1 kind=$2 logdir="" start=$SECONDS status counts out p f s result
  shift 2
  if [ "$kind" = pytest ]; then logdir=$1; shift; fi
  if [ "${1:-}" = -- ]; then shift; fi
  stage_n=$((stage_n + 1))
  out=$logs/stage-$stage_n.out
  set +e
  (set -e; "$@") 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  case $kind in
    ctest) counts=$(count_ctest "$out") ;;
    pytest) counts=$(count_pytest "$logdir/Testing/Temporary/LastTest.log" 2>/dev/null ||
      echo "0 0 0") ;;
    fuzz) counts=$(count_fuzz "$out") ;;
    one) if [ "$status" = 0 ]; then counts="1 0 0"; else counts="0 1 0"; fi ;;
    *) counts="- - -" ;;
  esac
  read -r p f s <<<"$counts"
  result=passed
  if [ "$status" != 0 ]; then
    result=FAILED
    if [ "$f" = - ]; then p=0 s=0; fi
    if [ "$f" = - ] || [ "$f" = 0 ]; then f=1; fi
  fi
  record "$name" "$result" "$p" "$f" "$s" "$((SECONDS - start))"
  echo "== $name: $result in $((SECONDS - start)) s"
  if [ "$status" != 0 ]; then exit "$status"; fi
}
