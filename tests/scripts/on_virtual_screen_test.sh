#!/usr/bin/env bash
# scripts/on_virtual_screen with the real window program: a stop signal to the launcher ends
# Xvfb, the program and WebKit's processes before the launcher returns; a program that ends by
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

# signal name | its number
for case in TERM:15 INT:2 HUP:1; do
  signal=${case%%:*} number=${case##*:}
  "$launch" "$program" </dev/null >"$home/out" 2>&1 &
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
    fail "$signal: the window never started: $(tail -5 "$home/out")"
    kill -KILL -- $(descendants "$launcher" | cut -d' ' -f1) "$launcher" 2>/dev/null
    wait "$launcher"
    continue
  fi
  kill -s "$signal" "$launcher"
  wait "$launcher"
  status=$?
  [ "$status" -eq $((128 + number)) ] || fail "$signal: the launcher exited with $status"
  left=""
  while read -r pid comm; do
    running "$pid" && left+=" $pid($comm)"
  done <<<"$tree"
  if [ -n "$left" ]; then
    fail "$signal: left running:$left"
    kill -KILL $(cut -d' ' -f1 <<<"$tree") 2>/dev/null
  fi
done

"$launch" sh -c 'exit 3' </dev/null >/dev/null 2>&1
status=$?
[ "$status" -eq 3 ] || fail "a program's own exit status 3 came back as $status"

if [ "$failed" -gt 0 ]; then exit 1; fi
echo "on_virtual_screen: every case passed"
