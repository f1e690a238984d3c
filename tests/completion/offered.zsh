# SPDX-License-Identifier: Apache-2.0
# zsh -f offered.zsh DIR LINE: the matches that zsh's completion system,
# with the completion functions of DIR first in fpath, offers for LINE typed
# at an interactive prompt, one a line. An interactive zsh runs in a
# pseudo-terminal (zpty); a widget bound to ^T completes the line and
# prints every match the completion function adds, between two markers.
zmodload zsh/zpty || exit 77
dir=$1 line=$2
zpty -b shell zsh -f -i
zpty -w shell "PS1='' RPROMPT=''; fpath=($dir \$fpath); autoload -U compinit; compinit -u -D"
zpty -w shell 'zstyle ":completion:*" menu no'
zpty -w shell 'compadd() { local -a __m; builtin compadd -O __m "$@"; (( ${#__m} )) && print -rl -- "${(@)__m/#/MATCH:}" >/dev/tty; builtin compadd "$@"; }'
# The marker is written in two halves, so that the shell's echo of this
# definition does not pass for it; the matches start on a line of their own,
# after the typed one.
zpty -w shell 'offer() { print >/dev/tty; zle complete-word; print -r -- "END""-OF-MATCHES" >/dev/tty; zle kill-whole-line; }; zle -N offer; bindkey "^T" offer'
zpty -n -w shell "$line"$'\x14'
out= chunk= tries=0
# Bounded: about 10 s for the shell to start, load compinit and answer.
while (( tries++ < 1000 )); do
    if zpty -r -t shell chunk; then
        out+=$chunk
        [[ $out == *END-OF-MATCHES* ]] && break
    else
        sleep 0.01
    fi
done
zpty -d shell
[[ $out == *END-OF-MATCHES* ]] || { print -u2 "zsh did not finish completing \"$line\""; exit 1; }
print -r -- "$out" | tr -d '\r' | sed -n 's/^MATCH://p' | sort -u
