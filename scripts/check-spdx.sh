#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file the project tracks says its licence in its first lines,
# so a file copied out of the tree keeps it.
#
#   scripts/check-spdx.sh      exits 1 and lists the files without it
set -euo pipefail
cd "$(dirname "$0")/.."
missing=$(git ls-files -co --exclude-standard |
    grep -E '\.(cpp|c|h|py|ini|cmake|sh|in|socket|service|dict|bash|zsh|fish)$|(^|/)CMakeLists\.txt$|^run$|^\.ci/run$|^debian/rules$|^packaging/(bash|zsh)-completion/' |
    while read -r f; do
        [ -f "$f" ] || continue
        head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || echo "$f"
    done)
if [ -n "$missing" ]; then
    echo "check-spdx: these files lack 'SPDX-License-Identifier: Apache-2.0' in their first three lines:" >&2
    echo "$missing" >&2
    exit 1
fi
echo "check-spdx: every source file carries its licence line"
