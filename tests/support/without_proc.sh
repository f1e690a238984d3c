#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs PROGRAM [ARGS...] with /proc hidden, as some sandboxes give it: in a
# private mount namespace, with an empty tmpfs mounted over /proc. Exits 77
# (the tests' "skipped") where no mount namespace can be made (not root, or
# a container that forbids it).
#
#   without_proc.sh PROGRAM [ARGS...]
unshare -m --propagation private true 2>/dev/null || exit 77
exec unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /proc 2>/dev/null || exit 77
    [ ! -e /proc/self ] || exit 77
    exec "$@"' without_proc "$@"
