#!/bin/bash
# Checks the macOS side of the build on Linux, where no macOS SDK exists:
#   a. the darwin branch of the build configures and generates (no build);
#   b. every darwin source, compiled with clang -fsyntax-only under the
#      project's warning flags against stubs (declarations of the
#      Apple APIs written from Apple's documentation), the host's C and C++
#      headers, and stubs/poison.h forced in; then the files that
#      call Apple APIs once more for a macOS 13.0 target with the stubs alone,
#      so that a call newer than the deployment target fails;
#   c. the shared sources, and every other translation unit the darwin branch
#      builds, compiled with the Linux-only names poisoned, and scanned for
#      /proc paths.
# Each check has negative controls (stubs/controls) that must
# fail, so a check that silently stopped checking is caught.
# Prints one line per check; exits nonzero when any fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
stubs="$root/stubs"
controls="$stubs/controls"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$root"

warnings=(-std=c++20 -Wall -Wextra -Wpedantic -Werror)
failures=0

# pass NAME COMMAND...: the check passes when COMMAND succeeds.
pass() {
  local name="$1"
  shift
  if "$@" >"$work/log" 2>&1; then
    echo "ok    $name"
  else
    echo "FAIL  $name"
    sed -n '1,40s/^/      /p' "$work/log"
    failures=$((failures + 1))
  fi
}

# refuse NAME PATTERN COMMAND...: the check passes when COMMAND fails with a
# message matching PATTERN (a failure for another reason proves nothing).
refuse() {
  local name="$1" pattern="$2"
  shift 2
  if "$@" >"$work/log" 2>&1; then
    echo "FAIL  $name: accepted"
    failures=$((failures + 1))
  elif ! grep -qE -- "$pattern" "$work/log"; then
    echo "FAIL  $name: refused for another reason"
    sed -n '1,40s/^/      /p' "$work/log"
    failures=$((failures + 1))
  else
    echo "ok    $name"
  fi
}

# each COMMAND FILE...: runs COMMAND on every file, two at a time (the
# machine's limit), and reports every failure.
each() {
  local command="$1" status=0 running=0 i=0
  shift
  for file in "$@"; do
    if ((running >= 2)); then
      wait -n || status=1
      running=$((running - 1))
    fi
    { "$command" "$file" >"$work/each.$i" 2>&1 || { echo "in $file" >>"$work/each.$i" && false; }; } &
    running=$((running + 1))
    i=$((i + 1))
  done
  while ((running > 0)); do
    wait -n || status=1
    running=$((running - 1))
  done
  cat "$work"/each.* 2>/dev/null
  rm -f "$work"/each.*
  return $status
}

# The deployment header that the sources include, as configure makes it.
cmake -DROOT="$root" -DOUT="$work/generated/deployment.h" -P "$stubs/deployment.cmake" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

# --- a: the darwin branch of the build --------------------------------------

# CMake 3.25 finds an Objective-C++ compiler only by its full path.
configure_darwin() {
  cmake -S "$root" -B "$work/darwin-build" -DQUILLMERE_PLATFORM=darwin \
    -DCMAKE_CXX_COMPILER="$(command -v clang++)" -DCMAKE_OBJCXX_COMPILER="$(command -v clang++)"
}
pass "a  darwin branch configures and generates" configure_darwin

# The daemon's list names the bundle identifier the build is given, the
# tunnel program is signed under the identifier the helper requires, and the
# helper under its reverse-DNS one.
bundle_glue() {
  cmake -S "$root" -B "$work/darwin-glue" -DQUILLMERE_PLATFORM=darwin \
    -DCMAKE_CXX_COMPILER="$(command -v clang++)" -DCMAKE_OBJCXX_COMPILER="$(command -v clang++)" \
    -DQUILLMERE_BUNDLE_IDENTIFIER=com.example.check -DQUILLMERE_TUNNEL_PROGRAM=/bin/true &&
    grep -Pzo '<key>AssociatedBundleIdentifiers</key>\s*<array>\s*<string>com\.example\.check</string>\s*</array>' \
      "$work/darwin-glue/Quillmere.app/Contents/Library/LaunchDaemons/com.quillmere.daemon.plist" &&
    grep -rq -- '--identifier wireguard-go' "$work/darwin-glue/CMakeFiles" &&
    grep -rq -- '--identifier com.quillmere.daemon' "$work/darwin-glue/main"
}
pass "a  the daemon's list and the tunnel program's signing follow the build's identifiers" bundle_glue
refuse "a  control: a bundle identifier that is not reverse-DNS is refused" 'not a reverse-DNS' \
  cmake -S "$root" -B "$work/darwin-glue-bad" -DQUILLMERE_PLATFORM=darwin \
  -DCMAKE_CXX_COMPILER="$(command -v clang++)" -DCMAKE_OBJCXX_COMPILER="$(command -v clang++)" \
  '-DQUILLMERE_BUNDLE_IDENTIFIER=com.example<x>'

# --- b: darwin sources ------------------------------------------------------

language() {
  case "$1" in
    *.mm) echo "-x objective-c++ -fobjc-arc" ;;
    *) echo "-x c++" ;;
  esac
}

# Host headers (GoogleTest's too, for the darwin tests), Apple stubs in front
# of them (they shadow the host's spawn.h and sys/xattr.h with the macOS
# forms), Linux-only names poisoned, and the definitions the build gives the
# tests. The Objective-C runtime is named because a Linux target defaults to
# one without ARC.
darwin_host() {
  # shellcheck disable=SC2046
  clang++ -fsyntax-only $(language "$1") -fobjc-runtime=macosx-13.0 "${warnings[@]}" \
    -isystem "$stubs/apple" -I "$root" -I "$work/generated" -include "$stubs/poison.h" \
    -DQUILLMERE_REGISTER_TOOL='"/Quillmere.app/Contents/MacOS/register"' \
    -DQUILLMERE_BUNDLED_TUNNEL='"/Quillmere.app/Contents/Resources/helper/bin/wireguard-go"' "$1"
}

# Stubs alone for a macOS target: no host header can hide a missing stub,
# and the availability markup of the stubs is checked against the target.
darwin_target() {
  # shellcheck disable=SC2046
  clang++ -target "x86_64-apple-macos$target" -nostdinc -nostdinc++ -fsyntax-only \
    $(language "$1") "${warnings[@]}" \
    -isystem "$stubs/std" -isystem "$stubs/apple" -I "$root" "$1"
}

as_cxx() { clang++ -fsyntax-only -x c++ "${warnings[@]}" -isystem "$stubs/apple" -I "$root" "$1"; }
unpoisoned() { clang++ -fsyntax-only -x c++ "${warnings[@]}" "$1"; }

mapfile -t darwin < <(find platform register -path '*/darwin/*' \( -name '*.cc' -o -name '*.mm' \) | sort)
# The sources that call Apple frameworks, tests aside (they need GoogleTest).
mapfile -t apple < <(grep -lE '^#(import|include) <(Foundation|CoreFoundation|Security|ServiceManagement)/' \
  "${darwin[@]}" | grep -v '_test\.' | sort)

pass "b  darwin sources against the stubs (${#darwin[@]} files)" each darwin_host "${darwin[@]}"
pass "b  control: the pipe2 control compiles without the poison" unpoisoned "$controls/calls_pipe2.cc"
refuse "b  control: pipe2 in a darwin source is refused" 'poisoned identifier' \
  darwin_host "$controls/calls_pipe2.cc"
pass "b  control: the Objective-C++ control compiles as Objective-C++" \
  darwin_host "$controls/objective_c.mm"
refuse "b  control: a .mm compiled as C++ is refused" 'error:' as_cxx "$controls/objective_c.mm"
target=13.0
pass "b  availability: macOS $target target, stubs alone (${#apple[@]} files)" each darwin_target "${apple[@]}"
target=12.0
refuse "b  control: the same files for a macOS $target target are refused" \
  'only available on macOS 13\.0 or newer' each darwin_target "${apple[@]}"

# --- c: shared sources ------------------------------------------------------

poisoned() {
  clang++ -fsyntax-only -x c++ "${warnings[@]}" -I "$root" -I "$work/generated" \
    -include "$stubs/poison.h" "$1"
}

# Everything of the helper and the register tool outside the platform
# folders, tests and test programs aside: what both systems build.
shared_dirs=(base control tunnel killswitch uapi netconfig main register)
existing=()
for dir in "${shared_dirs[@]}"; do [[ -d $dir ]] && existing+=("$dir"); done
is_test='(_test\.(cc|h)|_testing\.h|/test_[^/]*\.h|_rig\.(cc|h)|_main\.cc)$'
# Beside them, what else the darwin branch compiles (its pure tests and
# benchmarks), from check a's compile database.
built=()
if [[ -f $work/darwin-build/compile_commands.json ]]; then
  mapfile -t built < <(sed -n 's|^ *"file": "'"$root"'/\(.*\)",*$|\1|p' \
    "$work/darwin-build/compile_commands.json" | grep -v '/darwin/')
fi
mapfile -t shared < <({
  find "${existing[@]}" -path '*/platform' -prune -o \( -name '*.cc' -o -name '*.h' \) -print |
    grep -vE "$is_test"
  printf '%s\n' "${built[@]}"
} | sort -u)
mapfile -t shared_units < <(printf '%s\n' "${shared[@]}" | grep '\.cc$')

proc_paths() { ! grep -nE '/proc(/|"|$)' "$@"; }

pass "c  shared sources with Linux-only names poisoned (${#shared_units[@]} files)" \
  each poisoned "${shared_units[@]}"
refuse "c  control: unguarded MSG_NOSIGNAL is refused" "MSG_NOSIGNAL" \
  poisoned "$controls/unguarded_msg_nosignal.cc"
pass "c  control: MSG_NOSIGNAL behind #ifdef is accepted" \
  poisoned "$controls/guarded_msg_nosignal.cc"
pass "c  no /proc path in the shared sources (${#shared[@]} files)" proc_paths "${shared[@]}"
refuse "c  control: a /proc path is found" '/proc/self' proc_paths "$controls/proc_path.cc"

if ((failures)); then
  echo "check-darwin: $failures failed"
  exit 1
fi
echo "check-darwin: all passed"
