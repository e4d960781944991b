#!/usr/bin/env bash
# Fails when a source of the interpreter includes a header from above it.
# The interpreter sits below the host, the built-ins, the debugger and the
# compiler: what it needs of them reaches it through interfaces it declares
# itself (DebugHooks, GrowthPassSink, ProgramTables) or through the public
# engine interface, so its files include only their own folder, the public
# headers and the support library.
#   check_includes.sh <repository root>
set -euo pipefail
root=$1
allowed=("$root/engine/vm" "$root/engine/include" "$root/common")
above=("$root/engine/host" "$root/engine/builtins" "$root/engine/debugger" "$root/engine/compiler")
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]+)[">]'

failed=0
while IFS= read -r row; do
  source=${row%%:*}
  line=${row#*:}
  [[ $line =~ $pattern ]] || continue
  mark=${BASH_REMATCH[1]}
  name=${BASH_REMATCH[2]}
  found=0
  for dir in "${allowed[@]}"; do
    if [ -f "$dir/$name" ]; then found=1; break; fi
  done
  [ $found -eq 1 ] && continue
  for dir in "${above[@]}"; do
    if [ -f "$dir/$name" ]; then
      echo "${source#"$root"/}: includes $name from ${dir#"$root"/}"
      failed=1
      found=1
    fi
  done
  # A quoted name found in none of the allowed folders would come through
  # some other include folder: a way up as well.
  if [ $found -eq 0 ] && [ "$mark" = '"' ]; then
    echo "${source#"$root"/}: includes $name, which is not in engine/vm, engine/include or common"
    failed=1
  fi
done < <(grep -HE '^[[:space:]]*#[[:space:]]*include' "$root"/engine/vm/*.h "$root"/engine/vm/*.cpp)
if [ $failed -ne 0 ]; then exit 1; fi
echo "the interpreter's sources include only engine/vm, engine/include and common"
