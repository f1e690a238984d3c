#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# completion_test.sh SHELL COMPLETION_FILE VELKCTL: the completion for SHELL
# (bash, zsh or fish) loads in that shell and offers what velkctl's own
# --help names: every command, before a command the options that every
# command takes, after one those and its own and no other command's, and
# the kinds after --kind. The --help text is the reference, so a command or
# option added to velkctl and not to a completion fails here.
# Exit 77 (skipped) when SHELL is not installed.
set -euo pipefail
shell=$1 file=$2 velkctl=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v "$shell" >/dev/null || { echo "$shell is not installed"; exit 77; }

help=$("$velkctl" --help)
# The options section: every option its lines start with ("  -v, --verbose").
all_options=$(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -E '^  +-' |
    sed -E 's/^ +//; s/ {2,}.*//' | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
# "velkctl [OPTIONS] route [--guid G] ...": a command and its own options.
usage_lines=$(grep -E '^(Usage:)? +velkctl \[OPTIONS\] [a-z]+' <<<"$help" | sed -E 's/^.*\[OPTIONS\] //')
commands=$(awk '{print $1}' <<<"$usage_lines" | sort -u)
own_options() { grep -E "^$1( |$)" <<<"$usage_lines" | grep -oE -- '--?[a-z][a-z-]*' | sort -u || true; }
# The options every command takes: those of the OPTIONS line, and any other
# option that no command claims as its own (--help, --version, the long
# form of a short option).
shared_line=$(grep -E '^OPTIONS:' <<<"$help" | grep -oE -- '--?[a-z][a-z-]*' | sort -u)
claimed=$(for c in $commands; do own_options "$c"; done | sort -u)
shared=$( (echo "$shared_line"; comm -23 <(echo "$all_options") <(echo "$claimed")) | sed '/^$/d' | sort -u)
kinds=$(grep -E '^  --kind ' <<<"$help" | sed -E 's/.*\(([^)]*)\).*/\1/' | tr -d ',' | tr ' ' '\n' | sort -u)
[ -n "$commands" ] && [ -n "$shared" ] && [ -n "$kinds" ] ||
    { echo "cannot read the commands, options and kinds from velkctl --help" >&2; exit 1; }

# offered LINE: what SHELL offers for LINE (its last word is being completed).
offered() {
    case $shell in
        bash)
            # shellcheck disable=SC2016
            bash --norc --noprofile -c '
                source "$1" || exit 1
                read -r -a COMP_WORDS <<<"$2"
                [[ $2 == *" " ]] && COMP_WORDS+=("")
                COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
                COMP_LINE=$2 COMP_POINT=${#2}
                _velkctl velkctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
                printf "%s\n" "${COMPREPLY[@]}"' completion "$file" "$1" ;;
        zsh)
            local dir
            dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-zsh.XXXXXX")
            cp "$file" "$dir/_velkctl"
            HOME=$dir zsh -f "$here/offered.zsh" "$dir" "$1" || { rm -rf "$dir"; return 1; }
            rm -rf "$dir" ;;
        fish)
            # shellcheck disable=SC2016
            HOME=$(mktemp -d) fish --no-config -c 'source $argv[1]; or exit 1; complete -C $argv[2]' "$file" "$1" |
                cut -f1 ;;
    esac | sed '/^$/d' | sort -u
}

failures=0
expect() {  # expect WHAT LINE WORDS: LINE offers exactly WORDS
    local got
    got=$(offered "$2") || { echo "FAIL: $shell could not complete \"$2\"" >&2; failures=$((failures + 1)); return; }
    if [ "$got" != "$(sed '/^$/d' <<<"$3" | sort -u)" ]; then
        echo "FAIL: $1: \"$2\" offers" >&2
        diff <(sed '/^$/d' <<<"$3" | sort -u) <(echo "$got") | sed -n 's/^</    missing /p; s/^>/    not expected /p' >&2 || true
        failures=$((failures + 1))
    fi
}

expect "the commands" "velkctl " "$commands"
expect "the options before a command" "velkctl -" "$shared"
for c in $commands; do
    expect "$c's options" "velkctl $c -" "$( (echo "$shared"; own_options "$c") | sort -u)"
done
expect "the kinds" "velkctl monitor --kind " "$kinds"
if [ "$failures" -ne 0 ]; then
    echo "$shell completion ($file): $failures of the checks failed" >&2
    exit 1
fi
echo "$shell completion offers velkctl's $(wc -w <<<"$commands") commands and $(wc -w <<<"$all_options") options"
