#!/usr/bin/env bash
# Builds the Debian package from the built tree and checks it: its name, its
# contents and control fields, its run-time dependencies against the libraries
# the binary loads, lintian, and then a real `apt-get install ./reachmeter_*.deb`,
# removal and purge.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR
#
# The install runs on a throwaway copy of this machine: an overlay of / whose
# writable layer is a tmpfs, in a mount namespace of its own and a network
# namespace with nothing but a loopback that is down. Whatever apt and the
# maintainer scripts do lands in that tmpfs, which goes with the namespace,
# even when the test is killed: the machine's own dpkg database, /usr/bin and
# /etc are never written, no package can be downloaded, and the service is
# never started (/run there is empty, so the scripts see no running systemd).
# A fresh debootstrap would need the network; dpkg --root would need a second
# dpkg database and a shell inside it.
#
# Exits 77 (skipped) when not root or when a tool is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root (mount and network namespaces)"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian unshare apt-get readelf man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' TERM INT HUP

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$version" ]] || fail "no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt"
arch=$(dpkg --print-architecture)
config=/etc/ostrane-exporter/reachmeter.yaml

# --- the package, from the binary already built (what the package target runs) --
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 \
  || fail "cpack: $(cat "$tmp/cpack.log")"
deb="$tmp/out/reachmeter_${version}_${arch}.deb"
[[ -f "$deb" ]] || fail "no $(basename "$deb"): $(ls "$tmp/out")"

# --- contents ----------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$tmp/contents"
for entry in \
  "-rwxr-xr-x root/root ./usr/bin/reachmeter" \
  "-rw-r--r-- root/root ./lib/systemd/system/reachmeter.service" \
  "-rw-r--r-- root/root .$config" \
  "-rw-r--r-- root/root ./usr/share/reachmeter/reachmeter-alerts.yml" \
  "-rw-r--r-- root/root ./usr/share/reachmeter/reachmeter-alerts.test.yml" \
  "-rw-r--r-- root/root ./usr/share/reachmeter/reachmeter-dashboard.json" \
  "-rw-r--r-- root/root ./usr/share/man/man1/reachmeter.1.gz" \
  "-rw-r--r-- root/root ./usr/share/doc/reachmeter/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/reachmeter/changelog.gz"; do
  grep -qxF -- "$entry" "$tmp/contents" || fail "no '$entry' in the package:
$(cat "$tmp/contents")"
done
! grep -q '/usr/local' "$tmp/contents" || fail "files under /usr/local: $(grep /usr/local "$tmp/contents")"

dpkg-deb -x "$deb" "$tmp/x"
cmp -s "$tmp/x$config" "$src/packaging/reachmeter.example.yaml" \
  || fail "$config is not the example configuration"
grep -qx "ExecStart=/usr/bin/reachmeter --config=$config --config.file=$config" \
  "$tmp/x/lib/systemd/system/reachmeter.service" || fail "unexpected ExecStart: $(grep ExecStart "$tmp/x/lib/systemd/system/reachmeter.service")"
zcmp -s "$tmp/x/usr/share/man/man1/reachmeter.1.gz" "$build/packaging/reachmeter.1" \
  || fail "the packaged page is not the built one"

# The default configuration only listens on and probes loopback.
grep -qx 'address: 127.0.0.1 .*' "$tmp/x$config" || fail "the example does not listen on 127.0.0.1"
hosts=$(sed -n 's/^ *host: *\([^ ]*\).*/\1/p' "$tmp/x$config")
[[ -n "$hosts" ]] || fail "no target in $config"
while read -r host; do
  case "$host" in
    127.* | ::1 | localhost | http://127.0.0.1:* | http://localhost:*) ;;
    *) fail "the example configuration probes $host, not loopback" ;;
  esac
done <<<"$hosts"

# --- control fields ------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == reachmeter && $(field Version) == "$version" && $(field Architecture) == "$arch" ]] \
  || fail "control: $(dpkg-deb -f "$deb")"
dpkg-deb -e "$deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == "$config" ]] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x "$tmp/control/$script" ]] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

# Every library the binary loads comes from a package the package depends on,
# by its run-time name; no -dev package is asked for.
depends=$(field Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
! grep -q -- '-dev$' <<<"$names" || fail "a -dev package in Depends: $depends"
# ldd gives the path each needed library loads from; dpkg names its package
# (its own path may lack or carry the /usr of a merged /usr).
ldd "$tmp/x/usr/bin/reachmeter" | awk '$2 == "=>" {print $1, $3}' >"$tmp/ldd"
for lib in $(readelf -d "$tmp/x/usr/bin/reachmeter" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(awk -v l="$lib" '$1 == l {print $2; exit}' "$tmp/ldd")
  [[ -n "$path" && "$path" != "not" ]] || fail "$lib does not load: $(ldd "$tmp/x/usr/bin/reachmeter")"
  owner=""
  for candidate in "$path" "${path#/usr}" "/usr$path"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && break
  done
  [[ -n "$owner" ]] || fail "no package owns $path"
  grep -qx -- "$owner" <<<"$names" || fail "$lib comes from $owner, which Depends lacks: $depends"
done

# --- lintian: no error; warnings are printed for the log ---------------------------
# Exit status 1: a tag at error level; anything else above 0: lintian failed.
lstatus=0
lintian --no-cfg --display-level '>=warning' "$deb" >"$tmp/lintian" 2>&1 || lstatus=$?
cat "$tmp/lintian"
[[ $lstatus -eq 0 ]] || fail "lintian (status $lstatus)"
! grep -q '^E: ' "$tmp/lintian" || fail "lintian errors"

# --- install, run, remove, purge on the throwaway copy -------------------------------
cp "$deb" "$tmp/reachmeter.deb"
cat >"$tmp/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "FAIL (installed): $*" >&2; exit 1; }
config=/etc/ostrane-exporter/reachmeter.yaml
# apt can only install from what this machine already has: the network
# namespace has no way out. (--no-download would say so too, but then apt
# refuses a local .deb.)
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o APT::Sandbox::User=root "$@"
}
# Only ever on the throwaway copy: the marker is on its own tmpfs /tmp.
[[ -f /tmp/.reachmeter-throwaway ]] || fail "not on the throwaway copy"
# Images that drop manual pages at unpack (path-exclude) would hide the page.
sed -i '/^path-exclude/d' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null || true
[[ ! -e /usr/bin/reachmeter ]] || dpkg -S /usr/bin/reachmeter >/dev/null 2>&1 \
  || rm -f /usr/bin/reachmeter  # a copy from `cmake --install`; only in this overlay

apt_get install /tmp/reachmeter.deb >/tmp/apt-install.log 2>&1 \
  || fail "apt-get install: $(cat /tmp/apt-install.log)"
/usr/bin/reachmeter --version | grep -qx "reachmeter version $1 (revision .*)" \
  || fail "--version: $(/usr/bin/reachmeter --version 2>&1)"
[[ $(man -w reachmeter) == /usr/share/man/man1/reachmeter.1.gz ]] || fail "man -w: $(man -w reachmeter 2>&1)"
man reachmeter 2>/dev/null | grep -q 'reachability and latency exporter' || fail "man reachmeter shows no page"
# Enabled (systemd's wants link), not started: nothing is listening.
[[ -L /etc/systemd/system/multi-user.target.wants/reachmeter.service ]] || fail "the unit is not enabled"
! pgrep -x reachmeter >/dev/null || fail "the service was started"

echo "# edited" >>"$config"
apt_get remove reachmeter >/tmp/apt-remove.log 2>&1 || fail "apt-get remove: $(cat /tmp/apt-remove.log)"
[[ ! -e /usr/bin/reachmeter ]] || fail "remove left /usr/bin/reachmeter"
tail -n1 "$config" | grep -qx "# edited" || fail "remove did not keep the edited $config"
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' reachmeter) == "rc " ]] \
  || fail "after remove: $(dpkg-query -W -f='${db:Status-Abbrev}' reachmeter)"
apt_get purge reachmeter >/tmp/apt-purge.log 2>&1 || fail "apt-get purge: $(cat /tmp/apt-purge.log)"
[[ ! -e "$config" && ! -e /etc/ostrane-exporter ]] || fail "purge left $config"
for link in multi-user.target.wants/reachmeter.service reachmeter.service; do
  [[ ! -e /etc/systemd/system/$link && ! -L /etc/systemd/system/$link ]] \
    || fail "purge left /etc/systemd/system/$link"
done
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' reachmeter 2>/dev/null || true) != ii* ]] \
  || fail "still installed after purge"
echo "installed, ran --version, found the page, removed (configuration kept), purged"
INSIDE

# The whole install happens in this one child; its namespaces, and with them
# the overlay and the tmpfs, end with it.
status=0
unshare --mount --net --pid --fork --mount-proc=/proc bash -s -- "$tmp" "$version" <<'OUTER' 2>&1 || status=$?
set -euo pipefail
tmp=$1
version=$2
layer="$tmp/layer"
mkdir -p "$layer"
mount -t tmpfs -o size=1g,mode=0700 reachmeter-test "$layer"
mkdir "$layer/upper" "$layer/work" "$layer/root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"; then
  echo "NOTE: no overlay mount here; the package was checked with dpkg-deb and lintian only"
  exit 42
fi
root="$layer/root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
for d in run tmp; do mount -t tmpfs -o mode=0755 "reachmeter-test-$d" "$root/$d"; done
chmod 1777 "$root/tmp"
cp "$tmp/reachmeter.deb" "$tmp/inside.sh" "$root/tmp/"
touch "$root/tmp/.reachmeter-throwaway"
exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
  bash /tmp/inside.sh "$version"
OUTER
case "$status" in
  0) ;;
  42) ;;
  *) fail "the install on the throwaway copy failed (status $status)" ;;
esac
echo "PASS: $(basename "$deb")"
