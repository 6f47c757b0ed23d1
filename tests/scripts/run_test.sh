#!/usr/bin/env bash
# scripts/run's own options: --help answers without installing or building anything, an
# unknown option is refused with the usage on standard error, and the normal path goes on to
# the installing step.
set -uo pipefail
run=$(cd "$(dirname "$0")/../../scripts" && pwd)/run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the script beside a bootstrap step that only records that it ran.
mkdir "$work/scripts"
cp "$run" "$work/scripts/run"
cat >"$work/scripts/bootstrap" <<'STEP'
#!/usr/bin/env bash
touch "$(dirname "$0")/../bootstrap-ran"
exit 9
STEP
chmod +x "$work/scripts/bootstrap"

failed=0
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}

# arguments | exit status | first line of standard output | first line of standard error |
# whether the bootstrap step ran
cases=(
  '--help|0|usage: scripts/run [--headless]||no'
  '-h|0|usage: scripts/run [--headless]||no'
  '--headless --help|0|usage: scripts/run [--headless]||no'
  '--bogus|2||run: unknown option --bogus|no'
  '--headless --headles|2||run: unknown option --headles|no'
  '--help --bogus|2||run: unknown option --bogus|no'
  '|9|||yes'
  '--headless|9|||yes'
)
for case in "${cases[@]}"; do
  IFS='|' read -r arguments status out err ran <<<"$case"
  rm -f "$work/bootstrap-ran"
  # shellcheck disable=SC2086 # the arguments are words
  "$work/scripts/run" $arguments >"$work/out" 2>"$work/err"
  got=$?
  label="scripts/run $arguments"
  [ "$got" -eq "$status" ] || fail "$label: exit status $got, not $status"
  [ "$(head -1 "$work/out")" = "$out" ] || fail "$label: standard output: $(head -3 "$work/out")"
  [ "$(head -1 "$work/err")" = "$err" ] || fail "$label: standard error: $(head -3 "$work/err")"
  if [ "$status" -eq 2 ]; then
    grep -q "^usage: scripts/run" "$work/err" || fail "$label: no usage on standard error"
  fi
  if [ -e "$work/bootstrap-ran" ]; then
    [ "$ran" = yes ] || fail "$label: the bootstrap step ran"
  else
    [ "$ran" = no ] || fail "$label: the bootstrap step did not run"
  fi
done

if [ "$failed" -gt 0 ]; then exit 1; fi
echo "run: every case passed"
