#!/bin/sh
# Runs a command in a private network namespace whose loopback interface is
# up and also holds 127.0.0.2 (some WebRTC stacks skip 127.0.0.1), so that
# peers on this machine find each other over loopback only.
set -e
exec unshare -rn sh -c 'ip link set lo up && ip addr add 127.0.0.2/8 dev lo && exec "$@"' netns "$@"
