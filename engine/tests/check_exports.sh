#!/usr/bin/env bash
# Fails when the engine library exports a symbol of the support library: that
# code is linked in with hidden symbols so no other deliverable's copy can bind
# to it at run time.
#   check_exports.sh <library>
set -euo pipefail
library=$1
symbols=$(nm -DC --defined-only "$library")
leaked=$(grep -E 'Platform|PlatformLiunx|PlatformAndroid|MsgThread|TimeStruct|Event::|ConsoleLog' <<<"$symbols" || true)
if [ -n "$leaked" ]; then
  echo "support-library symbols exported by $library:"
  echo "$leaked"
  exit 1
fi
echo "no support-library symbol exported by $library"
