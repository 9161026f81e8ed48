#!/usr/bin/env bash
# Installs the console's files into a public folder, or the example groups into a groups folder.
#
#   web/install.sh console PUBLIC_FOLDER [DIST]   the built console (DIST, default web/dist) at the
#                                                 folder's root
#   web/install.sh examples GROUPS_FOLDER         web/examples/groups, only when no group is there
#
# The console's own files are listed in .console-files in the public folder. A later run replaces
# them and removes those the new build no longer has; a file it did not install (avatars, published
# step files, sounds, equipment images, another front end) is never overwritten or removed, and
# the build's .gz copy of such a file is not installed either. Files go in name order, so each
# .gz copy is installed after the file it compresses and is never older than it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

install_console() {
  local public=${1%/}/ dist=${2:-$here/dist} manifest f
  mkdir -p "$public"
  manifest="${public}.console-files"
  declare -A ours=()
  if [ -f "$manifest" ]; then while IFS= read -r f; do [ -n "$f" ] && ours[$f]=1; done <"$manifest"; fi
  local installed=()
  declare -A skipped=()
  while IFS= read -r f; do
    if [ -e "$public$f" ] && [ -z "${ours[$f]:-}" ]; then
      echo "install: $public$f exists and is not the console's; left as it is" >&2
      skipped[$f]=1
      continue
    fi
    # A .gz copy is sent in place of its file, so it goes only beside the console's own file.
    if [[ $f == *.gz ]] && [ -n "${skipped[${f%.gz}]:-}" ]; then continue; fi
    install -D -m 0644 "$dist/$f" "$public$f"
    installed+=("$f")
    unset "ours[$f]"
  done < <(cd "$dist" && find . -type f | sed 's|^\./||' | sort)
  # Files of an earlier console version that this one no longer has.
  for f in "${!ours[@]}"; do rm -f "$public$f"; done
  printf '%s\n' "${installed[@]}" >"$manifest.tmp" && mv "$manifest.tmp" "$manifest"
  echo "install: web console installed into $public"
}

install_examples() {
  local groups=${1%/}/ d
  mkdir -p "$groups"
  for d in "$groups"*/; do
    [ -f "${d}index.json" ] && return 0
  done
  cp -R "$here/examples/groups/." "$groups"
  echo "install: the groups folder held no group; installed the example groups (category Examples)"
}

case ${1:-} in
  console) install_console "$2" "${3:-}" ;;
  examples) install_examples "$2" ;;
  *) sed -n '2,10p' "$0" >&2; exit 2 ;;
esac
