#!/usr/bin/env bash
# Writes a bash completion for olkpack from its own help text: the command
# names from olkpack --help, each command's options from olkpack help CMD.
# Usage: bash_completion.sh OLKPACK OUT
set -euo pipefail
olkpack=$1
out=$2

commands=$(awk '/^commands:/ {on = 1; next} on && /^$/ {exit} on {print $1}' <<<"$("$olkpack" --help)")
# The option names of one command: the left column of its options section.
options() {
  "$olkpack" help "$1" | awk '
    /^options:/ {on = 1; next}
    on && /^$/ {exit}
    on && /^  +-/ {
      left = $0; sub(/^ +/, "", left); sub(/  .*/, "", left)
      n = split(left, words, /[ ,]+/)
      for (i = 1; i <= n; ++i) if (words[i] ~ /^-/) printf "%s ", words[i]
    }'
}
{
  echo "# bash completion for olkpack, made from its help text."
  echo "_olkpack() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} opts'
  echo '  if [ "$COMP_CWORD" -eq 1 ]; then'
  echo "    COMPREPLY=(\$(compgen -W \"$(echo $commands) help --help --version\" -- \"\$cur\"))"
  echo "    return"
  echo "  fi"
  echo '  case ${COMP_WORDS[1]} in'
  for c in $commands; do
    echo "    $c) opts=\"$(options "$c")\" ;;"
  done
  echo "    help) COMPREPLY=(\$(compgen -W \"$(echo $commands)\" -- \"\$cur\")); return ;;"
  echo "    *) opts=\"\" ;;"
  echo "  esac"
  echo '  if [[ $cur == -* ]]; then'
  echo '    COMPREPLY=($(compgen -W "$opts" -- "$cur"))'
  echo "  else"
  echo '    COMPREPLY=($(compgen -f -- "$cur"))'
  echo "  fi"
  echo "}"
  echo "complete -o filenames -F _olkpack olkpack"
} >"$out.tmp"
mv "$out.tmp" "$out"
