#!/usr/bin/env bash
# Fails when the compiled code of a layer refers to a symbol that only a layer
# it does not stand on defines: the includes are held one way by the build
# (each layer sees only its own headers and those below it), and this holds
# the calls. A call through an interface that the lower layer declares and a
# higher one implements is a virtual call and names no symbol, as intended.
#   check_layers.sh LAYER=FILES [LAYER=FILES ...]
# FILES is a comma-separated list of object files or archives. Each layer
# stands on the layers listed before it that the table below names.
set -euo pipefail

declare -A stands_on=(
  [common]=""
  [vm]="common"
  [compiler]="common vm"
  [builtins]="common vm"
  [debugger]="common vm builtins"
  [host]="common vm compiler builtins debugger"
)

declare -A files
order=()
for arg in "$@"; do
  layer=${arg%%=*}
  [[ -v stands_on[$layer] ]] || { echo "unknown layer $layer"; exit 2; }
  files[$layer]=${arg#*=}
  order+=("$layer")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for layer in "${order[@]}"; do
  IFS=, read -r -a list <<<"${files[$layer]}"
  # Global definitions (weak ones too: an inline function a layer emits is
  # its own) and the references left undefined.
  nm --defined-only -g "${list[@]}" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$work/$layer.defined"
  nm --undefined-only -g "${list[@]}" 2>/dev/null | awk 'NF == 2 { print $2 }' | sort -u >"$work/$layer.undefined"
done

failed=0
for layer in "${order[@]}"; do
  sort -u "$work/$layer.defined" $(for below in ${stands_on[$layer]}; do
    [ -f "$work/$below.defined" ] && echo "$work/$below.defined"
  done) >"$work/allowed"
  for other in "${order[@]}"; do
    [ "$other" = "$layer" ] && continue
    # What this layer takes from other, less what it may take from below.
    against=$(comm -12 "$work/$layer.undefined" "$work/$other.defined" | comm -23 - "$work/allowed")
    if [ -n "$against" ]; then
      failed=1
      echo "$layer refers to what only $other defines:"
      c++filt <<<"$against" | sed 's/^/  /'
    fi
  done
done
[ "$failed" -eq 0 ] && echo "every layer refers only to itself and the layers it stands on: ${order[*]}"
exit "$failed"
