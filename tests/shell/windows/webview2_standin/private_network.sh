#!/bin/sh
# Runs a command in a network of its own with only the loopback interface up, so that a test can
# serve on 127.0.0.1:8080 (the launcher's built-in server address) beside any other.
# Usage: private_network.sh COMMAND [ARGUMENT...]
exec unshare -n sh -c 'ip link set lo up && exec "$@"' private-network "$@"
