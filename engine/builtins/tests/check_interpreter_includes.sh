#!/usr/bin/env bash
# Fails when a source of the built-in library includes the interpreter's own
# header. The built-ins make values in the calling interpreter's pools
# through InterpreterPools.h and reach the engine through BuiltinEngine.h;
# the interpreter's state and steps stay behind QuillmarVM3.h. Tests,
# benchmarks and fuzz targets drive the interpreter and may include it.
#   check_interpreter_includes.sh <repository root>
set -euo pipefail
root=$1
found=$(grep -lE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]QuillmarVM3\.h[">]' \
  "$root"/engine/builtins/*.h "$root"/engine/builtins/*.cpp || true)
if [ -n "$found" ]; then
  for source in $found; do echo "${source#"$root"/}: includes QuillmarVM3.h"; done
  exit 1
fi
echo "no built-in includes QuillmarVM3.h"
