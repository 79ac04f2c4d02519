#!/bin/sh
# tests/support/qv_preload.sh ENTRY COMMAND [ARGS...] — runs COMMAND with the libraries that
# QV_PRELOAD names (":" between them) preloaded. QV_NEEDS names more files the entry needs, and
# QV_NEEDS_PACKAGES the packages that bring them. The check is made when the entry runs, not when
# the build was configured: a package installed since then is used, one still missing makes the
# entry a skip that says so.
entry=$1
shift
old_ifs=$IFS
IFS=:
for f in $QV_PRELOAD $QV_NEEDS; do
  if [ ! -e "$f" ]; then
    echo "qvtest: skipped $entry: $f is missing (${QV_NEEDS_PACKAGES:-its package}; scripts/install-deps.sh --tests installs it)"
    exit 77
  fi
done
IFS=$old_ifs
LD_PRELOAD="$QV_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD}"
export LD_PRELOAD
unset QV_PRELOAD QV_NEEDS QV_NEEDS_PACKAGES
exec "$@"
