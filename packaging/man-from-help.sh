#!/bin/sh
# Writes a man page for a program from the help text it prints with -h.
# Usage: man-from-help.sh <program> <name> <one-line summary> <output.1>
set -eu
program=$1 name=$2 summary=$3 out=$4
help=$("$program" -h 2>&1 || true)
{
  printf '.TH %s 1 "" "tessora" "User Commands"\n' "$(echo "$name" | tr a-z A-Z)"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$summary"
  printf '.SH DESCRIPTION\n.nf\n'
  # Lines starting with a dot or a quote would be read as requests.
  printf '%s\n' "$help" | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
} > "$out"
