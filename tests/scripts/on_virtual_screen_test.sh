#!/usr/bin/env bash
# scripts/on_virtual_screen with the real window program: a stop signal to the launcher, to
# xvfb-run, to the program or to Xvfb ends Xvfb, the program and WebKit's processes before the
# launcher returns, and no temporary folder stays behind; the program ends in order (its
# database's log folded into kelmo.db) unless its display went first; a program that ends by
# itself hands its status on.
#
#   on_virtual_screen_test.sh PROGRAM
set -uo pipefail
program=$1
launch=$(cd "$(dirname "$0")/../../scripts" && pwd)/on_virtual_screen
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache
export XDG_CONFIG_HOME=$home/config KELMO_SKIP_UPDATE_CHECK=1 VITE_API_URL=http://127.0.0.1:9
# The launcher's and xvfb-run's temporary folders go here, where a leftover is seen.
export TMPDIR=$home/tmp
mkdir "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY

# Every process descended from $1, as "pid comm" lines.
descendants() {
  local -A parent_of comm_of
  local stat line pid rest
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    pid=${line%% *}
    comm_of[$pid]=${line#*(} && comm_of[$pid]=${comm_of[$pid]%)*}
    rest=${line##*) } && rest=${rest#* }
    parent_of[$pid]=${rest%% *}
  done
  local -a todo=("$1")
  while [ ${#todo[@]} -gt 0 ]; do
    local current=${todo[0]}
    todo=("${todo[@]:1}")
    for pid in "${!parent_of[@]}"; do
      if [ "${parent_of[$pid]}" = "$current" ]; then
        echo "$pid ${comm_of[$pid]}"
        todo+=("$pid")
      fi
    done
  done
}

# Whether the process runs (a zombie waiting for its reaper has ended).
running() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}

failed=0
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}

# A background job of a script without job control starts with INT and QUIT ignored, and an
# ignored signal cannot be trapped; with job control the launcher starts as it would from a
# terminal, where Ctrl-C reaches it.
set -m

# Checks that the last case left no temporary folder, and removes what it left.
no_leftovers() {  # case label
  local left
  left=$(ls -A "$TMPDIR")
  if [ -n "$left" ]; then
    fail "$1: left in the temporary folder: $left"
    rm -rf "${TMPDIR:?}"/* "${TMPDIR:?}"/.[!.]*
  fi
}

# which process gets the signal | the signal | the launcher's exit status ("-" for
# any: a program that loses its display ends as it can). INT to xvfb-run alone is left out: its
# shell, like every POSIX shell, acts on INT only once its foreground command (the program) ends.
cases="launcher TERM 143
launcher INT 130
launcher HUP 129
xvfb-run TERM 143
xvfb-run HUP 129
kelmo-desktop TERM 143
kelmo-desktop INT 130
Xvfb TERM -"
while read -r target signal expected; do
  label="$signal to $target"
  "$launch" "$program" </dev/null >"$home/out" 2>"$home/err" &
  launcher=$!
  # The window is up once WebKit has started its web and network processes.
  started=""
  for _ in $(seq 1 600); do
    tree=$(descendants "$launcher")
    if grep -q " Xvfb" <<<"$tree" && grep -q " WebKitWebProces" <<<"$tree" &&
      grep -q " WebKitNetworkPr" <<<"$tree"; then
      started=yes
      break
    fi
    running "$launcher" || break
    sleep 0.1
  done
  if [ -z "$started" ]; then
    fail "$label: the window never started: $(tail -5 "$home/err")"
    kill -KILL -- $(descendants "$launcher" | cut -d' ' -f1) "$launcher" 2>/dev/null
    wait "$launcher"
    continue
  fi
  if [ "$target" = launcher ]; then
    victim=$launcher
  else
    victim=$(awk -v name="$target" '$2 == name { print $1; exit }' <<<"$tree")
  fi
  kill -s "$signal" "$victim"
  wait "$launcher"
  status=$?
  if [ "$expected" != - ] && [ "$status" -ne "$expected" ]; then
    fail "$label: the launcher exited with $status, not $expected"
  fi
  left=""
  while read -r pid comm; do
    running "$pid" && left+=" $pid($comm)"
  done <<<"$tree"
  if [ -n "$left" ]; then
    fail "$label: left running:$left"
    kill -KILL $(cut -d' ' -f1 <<<"$tree") 2>/dev/null
  fi
  # An orderly end leaves the write-ahead log empty: kelmo.db alone holds the data.
  wal=$XDG_DATA_HOME/app.kelmo.desktop/kelmo.db-wal
  if [ "$expected" != - ] && [ -s "$wal" ]; then
    fail "$label: the program did not end in order: $(stat -c %s "$wal") bytes left in the log"
  fi
  # Standard error names the display and the Xauthority file, for a screenshot.
  grep -q "^on_virtual_screen: display :[0-9]*, Xauthority file $TMPDIR/" "$home/err" ||
    fail "$label: the display and Xauthority file were not named: $(head -3 "$home/err")"
  no_leftovers "$label"
done <<<"$cases"

"$launch" sh -c 'exit 3' </dev/null >/dev/null 2>&1
status=$?
[ "$status" -eq 3 ] || fail "a program's own exit status 3 came back as $status"
no_leftovers "a program that ends by itself"

if [ "$failed" -gt 0 ]; then exit 1; fi
echo "on_virtual_screen: every case passed"
