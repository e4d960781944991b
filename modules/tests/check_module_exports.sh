#!/usr/bin/env bash
# Fails unless a module library exports exactly the two module entries and
# does not depend on the engine library: the support code it carries stays
# hidden, so no other deliverable's copy can bind to it at run time, and the
# module reaches the engine only through its interfaces.
#   check_module_exports.sh <library>
set -euo pipefail
exported=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exported" != "Quillmar_GetVersion Quillmar_InitQMModule " ]; then
  echo "$1 exports: $exported"
  exit 1
fi
needed=$(readelf -d "$1" | awk '/NEEDED/ {print $NF}')
if [[ "$needed" == *libquillmar* ]]; then
  echo "$1 needs the engine library: $needed"
  exit 1
fi
echo "$1 exports only the module entries and needs no engine library"
