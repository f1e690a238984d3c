#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages, built as a packager would: from a clean clone of the
# last commit (uncommitted changes are not in it), with
# `dpkg-buildpackage -us -uc -b`, then checked by lintian, which must report
# no error; then unpacked into a scratch root, where the agent, velkctl,
# a program built against the -dev package and the Python package run
# against each other. The
# build's output shows only when it fails; lintian's report, the packages
# and their sizes are printed.
#
#   scripts/deb.sh [OUT_DIR]     (default: build/deb; ./run deb installs what it needs)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=${1:-$top/build/deb}
jobs=${VELK_JOBS:-$(nproc 2>/dev/null || echo 2)}

git -C "$top" diff --quiet HEAD 2>/dev/null || echo "deb: uncommitted changes are not in the packages (they build the last commit)"
rm -rf "$out"
mkdir -p "$out"
git clone --quiet --no-hardlinks "$top" "$out/velkmessageservices"
log=$out/build.log
status=0
(cd "$out/velkmessageservices" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    # make's progress lines say nothing about a failure.
    grep -Ev '^\[ *[0-9]+%\] (Building|Linking|Built target)|^(g?make)(\[[0-9]+\])?: (Entering|Leaving) directory' "$log" >&2 || true
    echo "deb: dpkg-buildpackage failed (status $status; the whole output is in $log)" >&2
    exit "$status"
fi

changes=$(find "$out" -maxdepth 1 -name '*.changes' | head -n 1)
echo "deb: packages (installed size, file size):"
for deb in "$out"/*.deb; do
    printf '  %-58s %6s KiB %8s bytes\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)" "$(stat -c %s "$deb")"
done
# Errors fail the step; every other tag, down to the pedantic and
# experimental ones, is shown for the record. (Its remark that it runs as
# root is no finding about the packages.)
status=0
lintian --fail-on error --display-level '>=pedantic' --display-experimental "$changes" >"$out/lintian.txt" 2>&1 ||
    status=$?
sed -i '/^running with root privileges is not recommended!$/d' "$out/lintian.txt"
echo "deb: lintian:"
if [ -s "$out/lintian.txt" ]; then sed 's/^/  /' "$out/lintian.txt"; else echo "  (nothing to report)"; fi
[ "$status" -eq 0 ] || { echo "deb: lintian reports an error" >&2; exit 1; }

# The packages as a user gets them, unpacked into a scratch root (not
# installed on this machine): the agent answers velkctl, and a program
# builds against the -dev package both ways and runs.
echo "deb: the unpacked packages against each other"
root=$out/root
for deb in "$out"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    dpkg-deb -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Installed under /usr, where the loader looks by itself: no RUNPATH.
for elf in "$root"/usr/bin/* "$root"/usr/lib/"$multiarch"/*.so.*.*; do
    if readelf -d "$elf" | grep -qE '\((RPATH|RUNPATH)\)'; then
        echo "deb: $elf has a RUNPATH: $(readelf -d "$elf" | grep -E 'RPATH|RUNPATH')" >&2
        exit 1
    fi
done
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
export LUMO_SERVICE_DIR=$out/services
mkdir -m 700 "$LUMO_SERVICE_DIR"
"$root/usr/bin/VelkMessageServicesAgent" --policy "$root/usr/share/velkmessageservices/policy.example.json" \
    2>"$out/agent.log" &
agent=$!
trap 'kill -KILL "$agent" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do grep -q "serving " "$out/agent.log" && break; sleep 0.05; done
"$root/usr/bin/velkctl" --json expire | grep -q '"callbackInterval":3600'
cmake -S "$top/examples/consumer" -B "$out/consumer-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$out/consumer-cmake" >/dev/null
"$out/consumer-cmake/consumer" | grep -qx "service: direct"
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror "$top/examples/consumer/main.cpp" -o "$out/consumer-pkg-config" \
    $(PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs velkmessageservices)
"$out/consumer-pkg-config" | grep -qx "callback interval: 10"
# The Python package loads the packaged library (the path it recorded).
PYTHONPATH=$root/usr/lib/python3/dist-packages python3 -c '
import velkmessageservices
result = velkmessageservices.Center().expire_blocking()
assert result.outcome == "answered" and result.callback_interval == 3600, result
'
kill -TERM "$agent"
wait "$agent"
echo "deb: passed"
