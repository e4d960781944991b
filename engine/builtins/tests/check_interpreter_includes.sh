#!/usr/bin/env bash
# Fails when a source of the given folders (default: the built-in library)
# includes the interpreter's own header. The built-ins make values in the
# calling interpreter's pools through InterpreterPools.h and reach the
# engine through BuiltinEngine.h; the debugger keys its records by the
# interpreter and learns of it through DebugHooks.h; the interpreter's state
# and steps stay behind QuillmarVM3.h. Tests, benchmarks and fuzz targets
# drive the interpreter and may include it.
#   check_interpreter_includes.sh <repository root> [folder ...]
set -euo pipefail
root=$1
shift
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(engine/builtins)
sources=()
for folder in "${folders[@]}"; do sources+=("$root/$folder"/*.h "$root/$folder"/*.cpp); done
found=$(grep -lE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]QuillmarVM3\.h[">]' "${sources[@]}" || true)
if [ -n "$found" ]; then
  for source in $found; do echo "${source#"$root"/}: includes QuillmarVM3.h"; done
  exit 1
fi
echo "no source of ${folders[*]} includes QuillmarVM3.h"
