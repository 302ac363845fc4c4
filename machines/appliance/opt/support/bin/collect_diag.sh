#!/bin/sh
# Prints a short diagnostic summary of the controller: host, uptime, load,
# memory and the newest system log lines. Arguments: an optional case id.
echo "case: ${1:-none}"
echo "host: $(uname -n)"
echo "uptime: $(cut -d' ' -f1 /proc/uptime)s"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E '^(MemTotal|MemAvailable):' /proc/meminfo
exit 0
