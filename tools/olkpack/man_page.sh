#!/usr/bin/env bash
# Writes olkpack's man page from its own help text, so that the two never
# differ: olkpack --help for the overview and the exit statuses, then
# olkpack help CMD for each command, kept as they are printed.
# Usage: man_page.sh OLKPACK OUT.1
set -euo pipefail
olkpack=$1
out=$2

# troff takes a backslash as an escape and a leading . or ' as a request.
verbatim() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

overview=$("$olkpack" --help)
version=$("$olkpack" --version)
commands=$(awk '/^commands:/ {on = 1; next} on && /^$/ {exit} on {print $1}' <<<"$overview")
{
  echo ".TH OLKPACK 1 \"\" \"$version\" \"User Commands\""
  echo ".SH NAME"
  echo "olkpack \\- makes and checks the installer and its patch data"
  echo ".SH SYNOPSIS"
  echo ".B olkpack"
  echo "COMMAND [ARGUMENTS]"
  echo ".SH DESCRIPTION"
  echo ".nf"
  verbatim <<<"$overview"
  echo ".fi"
  echo ".SH COMMANDS"
  for c in $commands; do
    echo ".SS $c"
    echo ".nf"
    "$olkpack" help "$c" | verbatim
    echo ".fi"
  done
  echo ".SH SEE ALSO"
  echo "docs/json-reports.md (the --json reports), docs/release-pipeline.md"
} >"$out.tmp"
mv "$out.tmp" "$out"
