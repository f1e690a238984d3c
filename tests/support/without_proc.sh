#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs PROGRAM [ARGS...] with /proc hidden, as some sandboxes give it: in a
# private mount namespace, with an empty tmpfs mounted over /proc. Exits 77
# (the tests' "skipped") where no mount namespace can be made (not root, or
# a container that forbids it), saying why on standard error first, so that
# the summary of skipped cases can tell it.
#
#   without_proc.sh PROGRAM [ARGS...]
skip() { echo "without_proc: $1" >&2; exit 77; }
unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace can be made here"
exec unshare -m --propagation private sh -c '
    skip() { echo "without_proc: $1" >&2; exit 77; }
    mount -t tmpfs tmpfs /proc 2>/dev/null || skip "no tmpfs can be mounted over /proc here"
    [ ! -e /proc/self ] || skip "/proc still shows through the tmpfs"
    exec "$@"' without_proc "$@"
