#!/bin/sh
# Lists the disk device nodes of the controller.
ls /dev | grep -E '^(sd|nvme)' || echo "no disks"
