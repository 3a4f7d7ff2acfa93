#!/bin/bash
# Checks the layering on the sources, without a build, against layers.txt,
# which names each folder and the folders directly below it:
#   - a file includes headers of its own folder and of the folders below it
#     only, never one above it or beside it. Tests (x_test.cc) may also use
#     tests/support/ and the generated deployment header;
#   - a header in a production folder that only tests include is test
#     support in the wrong place;
#   - the chain drawn in docs/architecture.md is the one layers.txt states.
# Negative controls run first (an include up the chain, one across a level,
# drawings that differ from layers.txt) and must be refused, so a check that
# silently stopped checking is caught. The build enforces the same layers
# with its include views; this script says which line breaks them, and needs
# nothing but bash, find, grep and sed.
# Prints every violation and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

drawing=docs/architecture.md

# --- the layers, as layers.txt states them ---------------------------------

declare -A below=() # folder: the folders directly below it
folders=()          # in the order of layers.txt; the first is the chain's top
linePattern='^([a-z]+):([a-z ]*)$'
while IFS= read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  if [[ ! "$line" =~ $linePattern ]]; then
    echo "layers.txt: not \"folder: folders below\": $line"
    exit 1
  fi
  folder="${BASH_REMATCH[1]}"
  read -ra named <<<"${BASH_REMATCH[2]}"
  below[$folder]="${named[*]}"
  folders+=("$folder")
done <layers.txt
for folder in "${folders[@]}"; do
  for under in ${below[$folder]}; do
    [[ -v "below[$under]" ]] || { echo "layers.txt: $folder names $under, which has no line"; exit 1; }
  done
done

# folder: every folder below it, down to the bottom.
declare -A uses=()
for folder in "${folders[@]}"; do
  read -ra queue <<<"${below[$folder]}"
  seen=" "
  while ((${#queue[@]} > 0)); do
    next="${queue[0]}"
    queue=("${queue[@]:1}")
    [[ "$next" == "$folder" ]] && { echo "layers.txt: $folder is below itself"; exit 1; }
    [[ "$seen" == *" $next "* ]] && continue
    seen+="$next "
    read -ra more <<<"${below[$next]}"
    queue+=("${more[@]}")
  done
  seen="${seen# }"
  uses[$folder]="${seen% }"
done

# The chain from the top of layers.txt, one level after the other: a folder's
# level is its longest way down from the top, so the folders of one level
# never use each other. "main → control → killswitch | uapi → base".
statedChain() {
  local -A level=([${folders[0]}]=0)
  local changed=1 folder under deepest=0 chain="" members
  while ((changed)); do
    changed=0
    for folder in "${folders[@]}"; do
      [[ -v "level[$folder]" ]] || continue
      for under in ${below[$folder]}; do
        if [[ ! -v "level[$under]" ]] || ((level[$under] < level[$folder] + 1)); then
          level[$under]=$((level[$folder] + 1))
          changed=1
          ((level[$under] > deepest)) && deepest=${level[$under]}
        fi
      done
    done
  done
  for ((depth = 0; depth <= deepest; depth++)); do
    members=""
    for folder in "${folders[@]}"; do
      [[ -v "level[$folder]" ]] && ((level[$folder] == depth)) && members+="${members:+ | }$folder"
    done
    chain+="${chain:+ → }$members"
  done
  echo "$chain"
}

# The chain drawn in the first fenced block of a document: a line naming a
# folder ("tunnel/   what it holds") is a level of its own, and folders on
# consecutive branch lines ("├── uapi/") share one.
drawnChain() {
  local line name chain="" branch=0 previousBranch=0 inBlock=0
  while IFS= read -r line; do
    if [[ "$line" == '```'* ]]; then
      ((inBlock)) && break
      inBlock=1
      continue
    fi
    ((inBlock)) || continue
    branch=0
    [[ "$line" == *├──* || "$line" == *└──* ]] && branch=1
    line="${line//│/}"
    line="${line//├──/}"
    line="${line//└──/}"
    line="${line#"${line%%[! ]*}"}"
    [[ "$line" =~ ^([a-z]+)/ ]] || continue
    name="${BASH_REMATCH[1]}"
    if ((branch && previousBranch)); then
      chain+=" | $name"
    else
      chain+="${chain:+ → }$name"
    fi
    previousBranch=$branch
  done <"$1"
  echo "$chain"
}

# checkDrawing FILE: prints what differs, and fails, when FILE draws another
# chain than layers.txt states.
checkDrawing() {
  local stated drawn
  stated="$(statedChain)"
  drawn="$(drawnChain "$1")"
  if [[ "$drawn" != "$stated" ]]; then
    echo "$1: draws \"$drawn\"; layers.txt states \"$stated\""
    return 1
  fi
}

# --- the includes -----------------------------------------------------------

# What the tests of a folder may include besides: the stand-ins' tests check
# them against the kill switch's ruleset and the tunnel's control socket; the
# platform's tests drive the system's tools through the runner.
declare -A testsAlsoUse=(
  [standins]="killswitch uapi"
  [platform]="base"
)
# The deployment's values reach the helper only through the settings.
declare -A deploymentReaders=([base]=1)

isTest() { [[ "$1" == *_test.cc || "$1" == *_test.mm ]]; }

# checkIncludes: reads "file:header" lines and prints each include that
# breaks the layers.
checkIncludes() {
  local file header folder target allowed
  while IFS=: read -r file header; do
    [[ -n "$file" ]] || continue
    folder="${file%%/*}"
    if [[ "$header" != */* ]]; then
      if [[ "$header" == deployment.h ]] && ! isTest "$file" &&
        [[ -z "${deploymentReaders[$folder]:-}" ]]; then
        echo "$file: includes $header; only base/ reads the deployment"
      fi
      continue
    fi
    target="${header%%/*}"
    [[ -d "$target" ]] || continue # a system or third-party header
    allowed=" $folder ${uses[$folder]} "
    if isTest "$file"; then allowed+="tests ${testsAlsoUse[$folder]:-} "; fi
    [[ "$allowed" == *" $target "* ]] || echo "$file: includes $header, which $folder/ may not use"
  done
}

# --- negative controls ------------------------------------------------------

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
controlsFailed=0
# refused NAME: the control passes when the check before it printed a violation.
refused() {
  if [[ -s "$work/out" ]]; then return; fi
  echo "control failed: $1 was accepted"
  controlsFailed=$((controlsFailed + 1))
}

top="${folders[0]}"
bottom="$(statedChain | sed 's/.* → //; s/ .*//')"
printf '%s\n' "$bottom/x.cc:$top/x.h" | checkIncludes >"$work/out"
refused "an include from $bottom/ up to $top/"
# Two folders of one level, where the chain has one.
level="$(statedChain | grep -oE '[a-z]+ \| [a-z]+' | head -n 1 || true)"
if [[ -n "$level" ]]; then
  printf '%s\n' "${level%% *}/x.cc:${level##* }/x.h" | checkIncludes >"$work/out"
  refused "an include across a level (${level%% *}/ to ${level##* }/)"
fi
# The drawing with its first two folders swapped, and with its last branch
# line gone.
first="$(drawnChain "$drawing" | sed 's/ .*//')"
second="$(drawnChain "$drawing" | sed 's/^[a-z]* → //; s/ .*//')"
sed -E "0,/^$first\\//s//@@\\//; 0,/^$second\\//s//$first\\//; s/^@@\\//$second\\//" "$drawing" >"$work/swapped.md"
{ checkDrawing "$work/swapped.md" || true; } >"$work/out"
refused "a drawing with $first/ and $second/ swapped"
lastBranch="$(grep -nE '├──|└──' "$drawing" | tail -n 1 | cut -d: -f1)"
sed "${lastBranch:-\$}d" "$drawing" >"$work/pruned.md"
{ checkDrawing "$work/pruned.md" || true; } >"$work/out"
refused "a drawing without its last branch"
if ((controlsFailed > 0)); then
  echo "check-layers: $controlsFailed negative control(s) failed; the checks no longer check"
  exit 1
fi

# --- the tree ---------------------------------------------------------------

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

checkDrawing "$drawing" || failures=$((failures + 1))

# The helper's sources and the register tool's, the stand-ins' and the
# tools'; tests/, bench/ and fuzz/ see the whole tree.
sources=$(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.mm' \) | sort)
# Every quoted include of those, as "file:header".
includes=$(grep -oE '^\s*#\s*(include|import)\s*"[^"]+"' $sources |
  sed -E 's/^([^:]+):.*"([^"]+)"$/\1:\2/')
# Who includes the headers of production folders: those files and the tests.
everyInclude=$(grep -rhoE --include='*.h' --include='*.cc' --include='*.mm' \
  '^\s*#\s*(include|import)\s*"[^"]+"' "${folders[@]}" tests bench fuzz | sed -E 's/.*"([^"]+)"$/\1/')

# A new top-level folder of sources must take its place in layers.txt first.
for dir in */; do
  dir="${dir%/}"
  [[ -v "below[$dir]" || "$dir" == tests || "$dir" == bench || "$dir" == fuzz || -e "$dir/CMakeCache.txt" ]] && continue
  if [[ -n "$(find "$dir" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.mm' \))" ]]; then
    fail "$dir/: sources in a folder that has no line in layers.txt"
  fi
done

while IFS= read -r violation; do
  fail "$violation"
done < <(checkIncludes <<<"$includes")

# Headers in production folders that only tests include.
for header in $(grep '\.h$' <<<"$sources"); do
  grep -qxF "$header" <<<"$everyInclude" || continue
  awk -F: -v header="$header" '$2 == header && $1 !~ /_test\.cc$/ { found = 1 } END { exit !found }' \
    <<<"$includes" ||
    fail "$header: only tests include it; test support lives in tests/support/"
done

if ((failures > 0)); then
  echo "check-layers: $failures violation(s)"
  exit 1
fi
echo "check-layers: every include follows layers.txt, and $drawing draws its chain"
