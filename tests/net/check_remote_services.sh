#!/bin/sh
# Every program that may reach a mailbox on another node carries the network client's
# registration as the kernel's provider of the remote services: the unit with the anchor
# zuka_net_remote_services (and its initializer) is linked in. Without it the program's remote
# set-ups would fail with "no such service".
# usage: check_remote_services.sh NM PROGRAM...
set -eu
nm_tool=$1
shift
status=0
for program in "$@"; do
    if "$nm_tool" -P --defined-only "$program" | awk '$1 == "zuka_net_remote_services" {found = 1}
            END {exit !found}'; then
        echo "$(basename "$program"): provides the remote services"
    else
        echo "$(basename "$program"): no provider of the remote services linked in"
        status=1
    fi
done
exit $status
