#!/usr/bin/env bash
# scripts/check_includes on small source trees: each case is one file with one include or one
# line of code, and either passes or is reported with its place and reason.
set -euo pipefail
check=$(cd "$(dirname "$0")/../../scripts" && pwd)/check_includes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Headers that the cases include; they exist, so the includes resolve to project files.
headers=(app/run.h app/states.h app/x.h db/pool.h db/a.h json/read.h log/log.h records/codec.h
  support/result.h shell/app.h shell/gtk/gtk_backend.h shell/headless/headless_backend.h
  sync/worker.h)

# file | include line | the reason reported, or "ok"
cases=(
  'db/a.cpp|#include "support/result.h"|ok'
  'db/a.cpp|#include "a.h"|ok'
  'db/a.cpp|#include "records/codec.h"|ok'
  'db/a.cpp|#include "app/run.h"|db/ includes only db/, records/, json/, log/ and support/'
  'db/a.cpp|#include "../app/x.h"|db/ includes only db/, records/, json/, log/ and support/'
  'db/a.cpp|#include <app/run.h>|db/ includes only db/, records/, json/, log/ and support/'
  'records/a.h|#include "shell/app.h"|records/ includes only db/, records/, json/, log/ and support/'
  'log/a.cpp|#include "support/result.h"|ok'
  'json/a.cpp|#include "support/result.h"|ok'
  'json/a.cpp|#include "json/read.h"|ok'
  'json/a.h|#include "log/log.h"|json/ includes only json/ and support/'
  'json/a.h|#include "records/codec.h"|json/ includes only json/ and support/'
  'records/a.h|#include "json/read.h"|ok'
  'shell/a.cpp|#include "json/read.h"|ok'
  'support/a.h|#include "db/pool.h"|support/ includes only support/ and log/'
  'support/a.h|  #  include "sync/worker.h"|support/ includes only support/ and log/'
  'shell/a.cpp|#include "shell/app.h"|ok'
  'shell/a.cpp|#include "log/log.h"|ok'
  'shell/a.cpp|#include "sync/worker.h"|shell/ includes only shell/, json/, log/ and support/'
  'shell/plugins/a.cpp|#include "app/states.h"|shell/ includes only shell/, json/, log/ and support/'
  'shell/headless/a.cpp|#include "db/pool.h"|shell/ includes only shell/, json/, log/ and support/'
  'shell/a.cpp|#include <gtk/gtk.h>|only shell/gtk/ includes GTK, WebKit or GLib'
  'sync/a.cpp|#include <glib.h>|only shell/gtk/ includes GTK, WebKit or GLib'
  'app/a.cpp|#include <gio/gio.h>|only shell/gtk/ includes GTK, WebKit or GLib'
  'shell/gtk/a.cpp|#include <webkit2/webkit2.h>|ok'
  'shell/gtk/a.cpp|#include <glib-object.h>|ok'
  'sync/a.cpp|#include <glibc_stand_in.h>|ok'
  'sync/a.cpp|#include "app/states.h"|only app/ and main.cpp include app/'
  'router/a.cpp|#include "app/run.h"|only app/ and main.cpp include app/'
  'pages/a.h|#include "../app/x.h"|only app/ and main.cpp include app/'
  'app/a.cpp|#include "app/run.h"|ok'
  'app/a.cpp|#include "x.h"|ok'
  'main.cpp|#include "app/run.h"|ok'
  'pages/a.cpp|#include "shell/headless/headless_backend.h"|only shell/, app/ and main.cpp include a window backend'
  'router/a.cpp|#include "shell/gtk/gtk_backend.h"|only shell/, app/ and main.cpp include a window backend'
  'app/run.cpp|#include "shell/headless/headless_backend.h"|ok'
  'main.cpp|#include "shell/gtk/gtk_backend.h"|ok'
  'files/a.cpp|#include <linux/openat2.h>|only support/platform_*.cpp and a window backend include one system'"'"'s own calls'
  'support/thread.cpp|#include <sys/prctl.h>|only support/platform_*.cpp and a window backend include one system'"'"'s own calls'
  'support/platform.h|#include <sys/syscall.h>|only support/platform_*.cpp and a window backend include one system'"'"'s own calls'
  'app/a.cpp|#include <malloc.h>|only support/platform_*.cpp and a window backend include one system'"'"'s own calls'
  'support/platform_linux.cpp|#include <linux/openat2.h>|ok'
  'shell/gtk/a.cpp|#include <sys/syscall.h>|ok'
  'files/a.cpp|#include <sys/stat.h>|ok'
)

# file | line of code | the <cctype> function reported, or "ok"
call_cases=(
  'support/a.cpp|  return std::tolower(static_cast<unsigned char>(c));|tolower'
  'shell/a.cpp|if (std::isalnum(c) && c != 0) {|isalnum'
  'files/a.h|bool b = isdigit (c);|isdigit'
  'db/a.cpp|while (::isspace(*p)) ++p;|isspace'
  'sync/a.cpp|out += std::toupper(c);|toupper'
  'pages/a.cpp|ok = !std::isalpha(c);|isalpha'
  'support/a.cpp|return ascii::to_lower(c) == ascii::is_alnum(c);|ok'
  'support/a.cpp|// std::tolower answers by the locale|ok'
  'shell/a.cpp|return text.isdigit(0) && p->isspace(1);|ok'
  'oauth/a.cpp|return my_isalpha(c);|ok'
)

# Every case is a file of its own (its name numbered) in one tree, checked in one run.
root="$work/src"
for header in "${headers[@]}"; do
  mkdir -p "$root/${header%/*}" && : >"$root/$header"
done
expected=()
number=0
for case in "${cases[@]}"; do
  IFS='|' read -r file line reason <<<"$case"
  number=$((number + 1))
  file="${file%.*}_$number.${file##*.}"
  [[ $file == */* ]] && mkdir -p "$root/${file%/*}"
  printf '// case %s\n%s\n' "$number" "$line" >"$root/$file"
  if [ "$reason" != ok ]; then
    target=${line#*[<\"]}
    target=${target%%[>\"]*}
    expected+=("check_includes: $file:2 includes $target: $reason")
  fi
done

for case in "${call_cases[@]}"; do
  IFS='|' read -r file line function <<<"$case"
  number=$((number + 1))
  file="${file%.*}_$number.${file##*.}"
  mkdir -p "$root/${file%/*}"
  printf '// case %s\n%s\n' "$number" "$line" >"$root/$file"
  if [ "$function" != ok ]; then
    expected+=("check_includes: $file:2 calls $function: it depends on the locale; use support/ascii")
  fi
done

status=0
got=$("$check" "$root" 2>/dev/null | sort) || status=$?
want=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$status" -ne 1 ]; then
  echo "FAILED: the check exited with $status, not 1"
  exit 1
fi
if [ "$got" != "$want" ]; then
  echo "FAILED: the check's report differs (< expected, > got):"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi

# A tree without an offending include passes quietly.
rm -rf "$root"
mkdir -p "$root/db" "$root/support"
printf '#include "support/result.h"\n' >"$root/db/pool.h"
: >"$root/support/result.h"
if ! out=$("$check" "$root" 2>&1) || [ -n "$out" ]; then
  echo "FAILED: a clean tree was refused: $out"
  exit 1
fi
echo "check_includes: $((${#cases[@]} + ${#call_cases[@]})) cases passed"
