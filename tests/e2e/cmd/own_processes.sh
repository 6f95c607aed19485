#!/bin/sh
# Runs a test program with a process list of its own: in a new PID namespace
# with its own /proc, so that the programs it starts under the CAD programs'
# names are the only ones its add-on passes see, and those of other test runs
# on the same machine are not. Where the machine allows no namespace the
# program runs as it is. The shell stays as the namespace's first process and
# reaps what is left to it.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child sh -c '"$@"; exit $?' sh "$@"
fi
exec "$@"
