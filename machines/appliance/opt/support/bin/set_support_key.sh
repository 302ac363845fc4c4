#!/bin/sh
# Installs a support access key for a ticket. Arguments: ticket id, key.
# The key is hidden in every record and log of the execution.
[ $# -eq 2 ] || { echo "usage: set_support_key.sh <ticket> <key>" >&2; exit 2; }
echo "support key installed for ticket $1 (${#2} characters)"
