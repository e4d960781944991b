#!/usr/bin/env bash
# Fails when a source of the given folders (default: the built-in library)
# includes a header of the VM outside its face for the layers above it. The
# face: the values and objects the script sees, their lock words and
# operators; the program's classes and functions; InterpreterPools.h, through
# which the built-ins make values in the calling interpreter's pools;
# ScriptActivity.h, through which a full pass asks native states that run
# script what they keep; and DebugHooks.h, through which the debugger learns
# of an interpreter. The interpreter's state and steps (QuillmarVM3.h), its
# collector and its pools' insides stay behind that face. Tests, benchmarks
# and fuzz targets drive the interpreter and may include any of it.
#   check_interpreter_includes.sh <repository root> [folder ...]
set -euo pipefail
root=$1
shift
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(engine/builtins)

face=(
  QMValue.h QMObject.h QMObjectHandle.h ClassObject.h QMString.h QMException.h LockWord.h Operators.h
  ClassCode.h FunctionCode.h ProgramTables.h
  InterpreterPools.h ScriptActivity.h DebugHooks.h
)

sources=()
for folder in "${folders[@]}"; do sources+=("$root/$folder"/*.h "$root/$folder"/*.cpp); done
failed=0
while IFS=: read -r source header; do
  header=$(basename "$header")
  [ -f "$root/engine/vm/$header" ] || continue
  for allowed in "${face[@]}"; do [ "$header" = "$allowed" ] && continue 2; done
  echo "${source#"$root"/}: includes $header"
  failed=1
done < <(grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "${sources[@]}" |
         sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">]$/:\1/')
[ "$failed" -eq 0 ] && echo "the sources of ${folders[*]} include only the VM's face"
exit "$failed"
