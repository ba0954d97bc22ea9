#!/bin/sh
# tests/skip_reasons.sh LOG
# Prints why each case that ctest's last run (LOG, its LastTest.log) skipped
# was skipped: ctest itself says only "Skipped", and GoogleTest's message is
# in the case's output, which ctest shows only with -V.
[ -r "$1" ] || exit 0
awk '
	/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
	/: Skipped$/ { reason = ""; taking = 1; next }
	taking && /^\[  SKIPPED \]/ { taking = 0; skipped[name] = reason; order[++n] = name; next }
	taking { reason = reason (reason == "" ? "" : " ") $0 }
	END {
		if (n)
			print "Why the skipped tests were skipped:"
		for (i = 1; i <= n; i++)
			print "  " order[i] ": " (skipped[order[i]] == "" ? "(no reason given)" : skipped[order[i]])
	}' "$1"
