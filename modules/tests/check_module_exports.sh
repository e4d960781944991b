#!/usr/bin/env bash
# Fails unless a module library exports exactly the two module entries: the
# support code it carries stays hidden, so no other deliverable's copy can
# bind to it at run time.
#   check_module_exports.sh <library>
set -euo pipefail
exported=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exported" != "Quillmar_GetVersion Quillmar_InitQMModule " ]; then
  echo "$1 exports: $exported"
  exit 1
fi
echo "$1 exports only the module entries"
