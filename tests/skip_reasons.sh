#!/bin/sh
# tests/skip_reasons.sh LOG
# Prints why the cases that ctest's last run skipped were skipped, as each
# wrote it to LOG ("name: reason"): ctest itself says only "Skipped".
[ -s "$1" ] || exit 0
echo "Why the skipped tests were skipped:"
sed 's/^/  /' "$1"
