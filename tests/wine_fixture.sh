#!/bin/sh
# The test run's private Windows: an Xvfb for the windows that Windows
# programs open, a new Wine prefix in the build tree, and its wineserver kept
# up (-p) for the whole run so that its state lasts from one case to the next.
#   wine_fixture.sh start DIR    create all three
#   wine_fixture.sh stop DIR     stop the wineserver and the Xvfb, remove their temporary files
set -eu
action=$1
dir=$2

export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEARCH=win32 LC_ALL=C.UTF-8
# No Mono, Gecko or desktop menu entries: the tests need none of them.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
# A HOME of its own, so that the prefix links none of the person's folders.
# No TMPDIR: Wine 10's wineserver aborts ("free(): invalid pointer") when one
# is set, even an empty one. The server's folder, named after the prefix's
# device and inode in hex, is then /run/user/UID/wine/server-DEV-INODE where
# the user's runtime folder exists, else /tmp/wine-XXXXXX/server-DEV-INODE;
# stop removes it.
export HOME="$dir/home"
unset TMPDIR
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# Whether pid $1 is still the Xvfb that this fixture started: a stale pid
# file may name a pid that another process has taken since.
our_xvfb() {
	[ "$(cat "/proc/$1/comm" 2>/dev/null)" = Xvfb ] &&
		{ tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"
}

stop() {
	if [ -d "$WINEPREFIX" ]; then
		wineserver -k 2>/dev/null || true
		wineserver -w 2>/dev/null || true
	fi
	if [ -f "$dir/xvfb.pid" ]; then
		# Xvfb can miss a SIGTERM that arrives just before it sleeps.
		pid=$(cat "$dir/xvfb.pid")
		if our_xvfb "$pid"; then
			kill "$pid" 2>/dev/null || true
			tries=0
			while our_xvfb "$pid" && [ $tries -lt 50 ]; do
				sleep 0.1
				tries=$((tries + 1))
			done
			! our_xvfb "$pid" || kill -9 "$pid" 2>/dev/null || true
		fi
		rm -f "$dir/xvfb.pid"
	fi
	if [ -d "$WINEPREFIX" ]; then
		name=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
		for server in /tmp/wine-*/"$name" "/run/user/$(id -u)/wine/$name"; do
			[ -d "$server" ] || continue
			rm -rf "$server"
			rmdir "${server%/*}" 2>/dev/null || true
		done
	fi
}

case $action in
start)
	mkdir -p "$dir"
	stop
	rm -rf "$WINEPREFIX" "$HOME" "$dir/display" "$dir/env"
	mkdir -p "$HOME"

	# Everything started here keeps running after this script, so none of
	# it may hold ctest's output pipe open: all of it logs to files. The
	# Xvfb runs in a session and process group of its own, as the cases'
	# servers do, so that no signal meant for ctest's group reaches it;
	# setsid execs it, so $! is its pid.
	setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 \
		3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
	echo $! >"$dir/xvfb.pid"
	tries=0
	until [ -s "$dir/display" ]; do
		tries=$((tries + 1))
		[ $tries -le 300 ] || { echo "Xvfb did not start; see $dir/xvfb.log" >&2; exit 1; }
		sleep 0.1
	done
	our_xvfb "$(cat "$dir/xvfb.pid")" || { echo "$dir/xvfb.pid does not name the Xvfb" >&2; exit 1; }
	export DISPLAY=":$(cat "$dir/display")"
	# The cases run their Windows programs with exactly this environment.
	env | grep -E '^(WINEPREFIX|WINEDEBUG|WINEARCH|LC_ALL|WINEDLLOVERRIDES|DISPLAY|HOME)=' >"$dir/env"

	# The lasting wineserver first: started after wineboot, it would find
	# wineboot's own server still up and give way to it.
	mkdir -p "$WINEPREFIX"
	wineserver -p </dev/null >"$dir/wineserver.log" 2>&1
	wineboot -i </dev/null >"$dir/wineboot.log" 2>&1
	echo "Wine prefix $WINEPREFIX ready, display $DISPLAY"
	;;
stop)
	stop
	echo "Wine prefix $WINEPREFIX stopped"
	;;
*)
	echo "usage: $0 start|stop DIR" >&2
	exit 64
	;;
esac
