# SPDX-License-Identifier: Apache-2.0
# fish completion for velkctl: its commands, and the options each one takes.
# Options may stand before or after the command, as velkctl reads them.

set -l velkctl_commands route expire status monitor
complete -c velkctl -f

complete -c velkctl -n "not __fish_seen_subcommand_from $velkctl_commands" -a route -d 'The routing answer'
complete -c velkctl -n "not __fish_seen_subcommand_from $velkctl_commands" -a expire -d 'The expire state'
complete -c velkctl -n "not __fish_seen_subcommand_from $velkctl_commands" -a status -d "The agent's status"
complete -c velkctl -n "not __fish_seen_subcommand_from $velkctl_commands" -a monitor -d "The agent's traffic as it passes"

complete -c velkctl -s v -l verbose -d "Show the library's log lines and warnings"
complete -c velkctl -s q -l quiet -d 'Print nothing: the exit status alone'
complete -c velkctl -l json -d 'Print JSON on standard output (--json=short or --json=pretty)'
complete -c velkctl -l timeout -x -d 'How long to wait for the answer, in seconds'
complete -c velkctl -l socket -r -F -d "The agent's socket, in place of LUMO_SERVICE_DIR"
complete -c velkctl -s h -l help -d 'Print the usage and exit'
complete -c velkctl -l version -d 'Print the version and exit'

complete -c velkctl -n '__fish_seen_subcommand_from route expire' -l guid -x -d 'The message GUID'
complete -c velkctl -n '__fish_seen_subcommand_from monitor' -l guid -x -d 'Show only the requests for this message GUID'
complete -c velkctl -n '__fish_seen_subcommand_from route' -l chat -x -d 'The chat GUID'
complete -c velkctl -n '__fish_seen_subcommand_from route' -l error -x -d 'The error code sent with the request'
complete -c velkctl -n '__fish_seen_subcommand_from monitor' -l kind -x -a 'route expire status' -d 'Show only requests of this kind'
