#!/bin/sh
# The Debian package installed into throw-away roots and removed again, its maintainer scripts
# run as dpkg runs them (DPKG_ROOT names the root) against a private hive in that root:
#   - a hive without a log root: postinst registers the component and sets the log root; prerm
#     unregisters it and leaves the hive as it was, plus the log root it set;
#   - an administrator's log root: kept as it is, a client of the package's SDK works with it,
#     and after removal the hive is byte for byte what it was;
#   - a damaged hive: postinst fails and leaves it as it was.
#
#   install_remove.sh PACKAGE WORK CXX
set -eu
deb=$1 work=$2 cxx=$3
folders='HKEY_LOCAL_MACHINE\SOFTWARE\Norvale SW\VREX6\Folders'
class='HKCR\CLSID\{EF20B4DF-BBD8-465A-AA74-A4CFC8A380EB}\InprocServer32'

fail() {
    echo "install_remove: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"

# A root with the package unpacked and its control files beside it; the hive seeded with $2.
unpack() {
    root=$work/$1
    mkdir -p "$root/etc/vrex" "$work/$1.control"
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -e "$deb" "$work/$1.control"
    printf '%s' "$2" >"$root/etc/vrex/registry.reg"
    cp "$root/etc/vrex/registry.reg" "$work/$1.before"
    export DPKG_ROOT="$root" VREX_REGISTRY="$root/etc/vrex/registry.reg"
    # The package's programs find its platform library in the root, not on the machine.
    export LD_LIBRARY_PATH="$root/usr/lib"
    vrexreg=$root/usr/bin/vrexreg
}

# A machine's hive with a setting of the suite and another registered server, whose keys the
# component's registration shares and its removal must leave alone.
seed='REGEDIT4

; the suite'"'"'s editor
[HKEY_LOCAL_MACHINE\SOFTWARE\Norvale SW\VREX6\Editor]
"Font"="Serif"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID]

; another server
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{00000000-1111-2222-3333-444444444444}]
@="Other"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface]
'

# A hive without a log root.
unpack fresh "$seed"
sh "$work/fresh.control/postinst" configure
[ "$("$vrexreg" get "$folders" CommonAppDataRoot)" = /var/lib/vrex ] ||
    fail "postinst did not set the log root"
[ -d "$root/var/lib/vrex/VrexLog" ] || fail "postinst did not make the log folder"
[ "$(stat -c %a "$root/var/lib/vrex/VrexLog")" = 1777 ] || fail "the log folder's mode"
[ "$("$vrexreg" get "$class" '')" = "$root/usr/lib/vrexlog/libvrexlog.so" ] ||
    fail "postinst did not register the component"
sh "$work/fresh.control/prerm" remove
if "$vrexreg" get "$class" '' >/dev/null 2>&1; then fail "prerm did not unregister"; fi
cp "$work/fresh.before" "$work/fresh.expected"
VREX_REGISTRY="$work/fresh.expected" "$vrexreg" set "$folders" CommonAppDataRoot /var/lib/vrex
cmp "$work/fresh.expected" "$VREX_REGISTRY" ||
    fail "after removal the hive is not as it was (diff $work/fresh.expected $VREX_REGISTRY)"

# An administrator's log root, inside the throw-away root so the client's log lands there.
unpack admin ""
mkdir -p "$root/srv/dicts"
cp "$work/fresh.before" "$VREX_REGISTRY"
"$vrexreg" set "$folders" CommonAppDataRoot "$root/srv/dicts"
cp "$VREX_REGISTRY" "$work/admin.before"
sh "$work/admin.control/postinst" configure
[ "$("$vrexreg" get "$folders" CommonAppDataRoot)" = "$root/srv/dicts" ] ||
    fail "postinst replaced the administrator's log root"
[ ! -e "$root/var/lib/vrex" ] || fail "postinst made /var/lib/vrex beside the administrator's root"
# A client built with the package's own pkg-config file, found in the root.
flags=$(PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs vrexlog)
# shellcheck disable=SC2086 # the flags are words
"$cxx" "$root/usr/share/doc/vrexlog/examples/outside_client/outside_client.cpp" $flags \
    -o "$work/client"
(cd "$work" && ./client) | grep -q 'outside changed "Baum"' || fail "the client did not work"
[ -f "$root/srv/dicts/VrexLog/{6B29FC40-CA47-1067-B31D-00DD010662DA}.vdl" ] ||
    fail "the client's log is not under the administrator's root"
sh "$work/admin.control/prerm" remove
cmp "$work/admin.before" "$VREX_REGISTRY" ||
    fail "after removal the hive is not as it was (diff $work/admin.before $VREX_REGISTRY)"

# A damaged hive is reported and left alone.
unpack damaged 'not a hive
'
if sh "$work/damaged.control/postinst" configure 2>"$work/damaged.err"; then
    fail "postinst succeeded on a damaged hive"
fi
grep -q "could not read the registry" "$work/damaged.err" || fail "postinst did not say why"
cmp "$work/damaged.before" "$VREX_REGISTRY" || fail "postinst changed a damaged hive"
echo "install_remove: install, register, client, remove: all as expected"
