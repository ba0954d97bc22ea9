#!/usr/bin/env bash
# tests/debian_package.sh CHECK SUITE OUT_DIR SKIP_LOG
# Checks the Debian packages that scripts/build left in OUT_DIR as Debian
# checks a package, each in clean roots of SUITE (bookworm, trixie) made by
# scripts/clean-root, which keeps them between runs:
#
#   install     the .deb installed by apt without its Recommends, in a root
#               of apt alone: no library but the C library comes with it;
#               lullprobe, with no display and no bus, exits 2 printing
#               nothing, and argmirror's lines are exact;
#   source      the source package (.dsc) built as sbuild builds it: in a
#               root of build-essential and apt-get build-dep of the .dsc,
#               by a user who is not root; on this machine's release, the
#               .deb it makes holds the same files as OUT_DIR's;
#   source-arm64  the same, cross-built for arm64 (-a arm64, profiles cross
#               and nocheck) in a root holding crossbuild-essential-arm64;
#   autopkgtest the package's as-installed tests (debian/tests), run by the
#               release's own autopkgtest against OUT_DIR's .deb, in a root
#               of its own (autopkgtest's null runner there);
#   piuparts    the release's own piuparts installs and purges OUT_DIR's
#               .deb, in a root of its own, from a base tarball of SUITE.
#
# Runs as root, or as a user through sudo; without either, the check is
# skipped (exit 77) with its reason in SKIP_LOG.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 CHECK SUITE OUT_DIR SKIP_LOG" >&2; exit 2; }
check=$1 suite=$2 out=$(cd "$3" && pwd) skip_log=$4
project=$(cd "$(dirname "$0")/.." && pwd)
name=debian.$suite.$check

skip() {
	echo "$name: $*" >>"$skip_log"
	echo "skipped: $*"
	exit 77
}

if [ "$(id -u)" -ne 0 ]; then
	sudo -n true 2>/dev/null || skip "needs root, or sudo without a password, to make and enter clean roots"
	# The skip log stays the user's, for the cases that append to it.
	touch "$skip_log"
	exec sudo -n env ${LULLPROBE_ROOT_CACHE:+LULLPROBE_ROOT_CACHE="$LULLPROBE_ROOT_CACHE"} \
		"$0" "$check" "$suite" "$out" "$skip_log"
fi
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"

native=$(dpkg --print-architecture)
package=lullprobe-argmirror
version=$(dpkg-parsechangelog -l "$project/debian/changelog" -SVersion)
dsc=$out/${package}_$version.dsc
deb=$out/${package}_${version}_$native.deb
arm64_deb=$out/${package}_${version}_arm64.deb
for f in "$dsc" "$deb"; do
	[ -s "$f" ] || { echo "$f is missing: run scripts/build first" >&2; exit 1; }
done
. /etc/os-release
own_release=$VERSION_CODENAME
root_script=$project/scripts/clean-root

# A folder of this run, removed however the check ends, bound into the
# roots as /srv/check, with OUT_DIR's packages at /srv/out.
work=$(mktemp -d /var/tmp/lullprobe-check.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
trap 'exit 1' INT TERM HUP
chmod 755 "$work"

in_root() {
	local tarball=$1
	shift
	"$root_script" run --bind "$out:/srv/out" --bind "$work:/srv/check" "${binds[@]}" "$tarball" "$@"
}
binds=()

# The files of a .deb, as "mode owner size name" lines and their contents,
# in DIR (dpkg-deb -x), leaving out the time stamps.
deb_files() {
	dpkg-deb --fsys-tarfile "$1" | tar -t -v --numeric-owner | awk '{ $4 = $5 = ""; print }'
	mkdir -p "$2"
	dpkg-deb -x "$1" "$2"
}

same_files() {
	local ours=$1 theirs=$2
	deb_files "$ours" "$work/ours" >"$work/ours.list"
	deb_files "$theirs" "$work/theirs" >"$work/theirs.list"
	diff -u "$work/ours.list" "$work/theirs.list"
	diff -r "$work/ours" "$work/theirs"
	echo "the .deb built here holds the same files as $theirs"
}

case $check in
install)
	root=$("$root_script" make "$suite" --variant=apt)
	# The package's own as-installed tests of both programs, which need
	# nothing beyond the package, run here by hand.
	cp -r "$project/debian/tests" "$work/tests"
	in_root "$root" bash -euc '
		dpkg-query -W -f="\${Package}\n" | sort >/srv/check/before
		apt-get install -y -q --no-install-recommends "$1" >/srv/check/apt.log 2>&1 ||
			{ cat /srv/check/apt.log >&2; exit 1; }
		dpkg-query -W -f="\${Package}\n" | sort >/srv/check/after
		added=$(comm -13 /srv/check/before /srv/check/after | paste -sd " " -)
		echo "apt installed: $added"
		[ "$added" = lullprobe-argmirror ] || { echo "apt installed more than the package" >&2; exit 1; }
		for t in lullprobe-alone argmirror; do
			mkdir "/tmp/$t"
			AUTOPKGTEST_TMP=/tmp/$t "/srv/check/tests/$t"
		done
		' bash "/srv/out/$(basename "$deb")"
	;;
source | source-arm64)
	arch=$native
	[ "$check" = source ] || arch=arm64
	if [ "$arch" = "$native" ]; then
		include=(--variant=buildd)
		builddep=(apt-get build-dep -y -q)
		build=(dpkg-buildpackage -us -uc -b)
	else
		include=(--variant=buildd --architectures="$native,$arch" "--include=crossbuild-essential-$arch")
		builddep=(apt-get build-dep -y -q -a "$arch")
		build=(dpkg-buildpackage -us -uc -b -a "$arch" -Pcross,nocheck)
	fi
	# The build dependencies that the .dsc names (Build-Depends, on lines
	# of their own) go into the kept root, so that it is made anew when
	# they change; a run installs what is still missing with apt-get
	# build-dep of the .dsc, as sbuild does, which then is nothing.
	build_depends=$(awk '/^Build-Depends:/ { on = 1; sub(/^[^:]*:/, ""); print; next }
		on && /^[ \t]/ { print; next } { on = 0 }' "$dsc" | tr -s ' \t\n' ' ' | sed 's/^ //; s/ $//')
	satisfy=(apt-get satisfy -y -q)
	[ "$arch" = "$native" ] || satisfy+=(-a "$arch")
	root=$("$root_script" make "$suite" "${include[@]}" \
		--customize-hook="chroot \"\$1\" ${satisfy[*]} '$build_depends'")
	in_root "$root" bash -euc '
		dsc=$1 n=$2
		shift 2
		"${@:1:n}" "$dsc"
		shift "$n"
		useradd --create-home builder
		install -d -o builder /build
		cd /build
		runuser -u builder -- dpkg-source -x "$dsc" src >/dev/null
		cd src
		runuser -u builder -- env DEB_BUILD_OPTIONS="parallel=$(nproc)" "$@"
		cp /build/*.deb /srv/check/
		' bash "/srv/out/$(basename "$dsc")" ${#builddep[@]} "${builddep[@]}" "${build[@]}" >"$work/build.log" 2>&1 ||
		{ cat "$work/build.log"; exit 1; }
	tail -n 3 "$work/build.log"
	built=$work/${package}_${version}_$arch.deb
	[ -s "$built" ] || { echo "no $(basename "$built") was built" >&2; exit 1; }
	if [ "$suite" = "$own_release" ]; then
		theirs=$deb
		[ "$arch" = "$native" ] || theirs=$arm64_deb
		same_files "$built" "$theirs"
	else
		echo "built $(basename "$built") on $suite; OUT_DIR's .deb is of $own_release, and is not compared"
	fi
	;;
autopkgtest)
	# The tests' own Depends go into the kept root, so that a run installs
	# nothing but the package.
	test_depends=$(sed -n 's/^Depends: *//p' "$project/debian/tests/control" | tr ',' '\n' |
		sed 's/^ *//; s/ *$//; /^@$/d; /^$/d' | sort -u | paste -sd, -)
	root=$("$root_script" make "$suite" --variant=apt --include="autopkgtest,dpkg-dev,$test_depends")
	in_root "$root" autopkgtest --output-dir=/srv/check/autopkgtest \
		"/srv/out/$(basename "$deb")" "/srv/out/$(basename "$dsc")" -- null
	;;
piuparts)
	root=$("$root_script" make "$suite" --variant=apt --include=piuparts)
	base=$("$root_script" make --format tar.gz "$suite" --variant=minbase)
	cp "$deb" "$work/"
	binds=(--bind "$(dirname "$base"):/srv/base")
	in_root "$root" piuparts --basetgz=/srv/base/"$(basename "$base")" --keep-sources-list \
		--no-upgrade-test --distribution="$suite" "/srv/check/$(basename "$deb")"
	;;
*)
	echo "$0: no check $check" >&2
	exit 2
	;;
esac
