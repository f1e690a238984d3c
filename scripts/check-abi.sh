#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shared libraries' ABI against the one recorded for their SONAME:
#
#   scripts/check-abi.sh [--update] [BUILD_DIR]     (default: build/x86_64)
#
# Dumps libVelkMessageServices and liblumoplatform of BUILD_DIR with
# libabigail's abidw (their exported functions and variables and the types
# these reach, the opaque handles left opaque) and compares each with
# abi/ARCH/SONAME.abi, the dump recorded when that SONAME's release was made,
# with abidiff. A symbol removed, or a function or variable whose type
# changed, fails the check: programs built against the recorded release
# would break. A symbol added passes (it joins the ABI); so does a symbol
# kept under its old version node beside a new form under a new node, as a
# version script can say. A library whose SONAME has moved has no recorded
# dump yet: the check says so and passes (a new SONAME is a new ABI, which
# is what moving it says).
#
# --update writes the dumps into abi/ARCH/ instead: done on purpose, when a
# release is made or a change to the ABI is meant, and committed with it.
#
# Needs abigail-tools (Debian), installed here when missing and run as root,
# and a build with debug information (RelWithDebInfo, as ./run builds).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

update=0
if [ "${1:-}" = --update ]; then
    update=1
    shift
fi
build=${1:-$top/build/x86_64}

if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends abigail-tools >/dev/null
    else
        echo "check-abi: abigail-tools is missing; install it with: sudo apt-get install -y abigail-tools" >&2
        exit 1
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-check-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The dump of one library: its exported interfaces only, so that the
# platform's internal types (what stands behind lumo_object and the other
# opaque handles) are not part of it and may change freely; no paths or
# source locations, so that a dump made in another checkout is the same.
dump() {
    abidw --exported-interfaces-only --drop-private-types \
        --headers-dir "$top/include" --headers-dir "$top/src/platform/include" \
        --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
        --out-file "$2" "$1"
}

status=0
for library in src/libVelkMessageServices.so src/platform/liblumoplatform.so; do
    file=$build/$library
    [ -e "$file" ] || { echo "check-abi: $file is not built" >&2; exit 1; }
    soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    case $(readelf -h "$file" | sed -n 's/^ *Class: *//p') in
        ELF64) arch=x86_64 ;;
        ELF32) arch=i386 ;;
        *) echo "check-abi: $file: unknown ELF class" >&2; exit 1 ;;
    esac
    recorded=$top/abi/$arch/$soname.abi
    dump "$file" "$work/$soname.abi"
    if [ "$update" = 1 ]; then
        mkdir -p "$top/abi/$arch"
        cp "$work/$soname.abi" "$recorded"
        echo "check-abi: recorded abi/$arch/$soname.abi"
        continue
    fi
    if [ ! -f "$recorded" ]; then
        earlier=$(cd "$top/abi/$arch" 2>/dev/null && ls "${soname%.so.*}.so."*.abi 2>/dev/null | tr '\n' ' ' || true)
        if [ -n "$earlier" ]; then
            echo "check-abi: $soname is a new SONAME (recorded: $earlier): a new ABI, nothing to compare;" \
                "record it with scripts/check-abi.sh --update when its release is made"
            continue
        fi
        echo "check-abi: no recorded ABI for $soname under abi/$arch/ (scripts/check-abi.sh --update makes it)" >&2
        status=1
        continue
    fi
    # abidiff reads a dump it cannot parse as an empty one, and then finds
    # nothing to say: a recorded dump is checked to be whole first.
    abilint "$recorded" >/dev/null 2>"$work/$soname.lint" || {
        echo "check-abi: abi/$arch/$soname.abi cannot be read:" >&2
        sed 's/^/  /' "$work/$soname.lint" >&2
        status=1
        continue
    }
    # abidiff's status is a bit set: 1 an error, 2 a usage error, 4 an ABI
    # change, 8 an incompatible one. Added symbols are left out of the
    # report (--no-added-syms), so that 4 stands for a change to what was
    # there.
    result=0
    abidiff --no-added-syms "$recorded" "$work/$soname.abi" >"$work/$soname.diff" 2>&1 || result=$?
    if [ "$result" -ne 0 ]; then
        echo "check-abi: $soname ($arch) breaks the ABI recorded in abi/$arch/$soname.abi (abidiff status $result):" >&2
        sed 's/^/  /' "$work/$soname.diff" >&2
        status=1
    else
        echo "check-abi: $soname ($arch) keeps the recorded ABI"
    fi
done
exit "$status"
