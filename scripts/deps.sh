#!/usr/bin/env bash
# Installs what the build and the tests need, once: the Debian packages listed in
# tools/deps/*.apt and the npm packages listed in tools/deps/*.npm (fetched with
# `npm pack` into a cache outside the tree and checked by their SHA-256).
# Arguments name extra groups (folders under tools/deps, e.g. "fuzz") to install as well.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOLLENBROOK_CACHE:-$HOME/.cache/tollenbrook}

lists=("$top"/tools/deps/*.apt)
for group in "$@"; do lists+=("$top"/tools/deps/"$group"/*.apt); done
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
# npm fetches the npm packages; a machine without it gets Debian's (which brings Node.js).
if compgen -G "$top/tools/deps/*.npm" >/dev/null && ! command -v npm >/dev/null; then
  wanted+=(npm)
fi
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Each line of a .npm file: <name>@<version> <sha256 of the packed tarball>
shopt -s nullglob
npm_lists=("$top"/tools/deps/*.npm)
if [ ${#npm_lists[@]} -gt 0 ]; then
  mkdir -p "$cache/npm"
  while read -r spec sum; do
    [ -z "$spec" ] && continue
    case "$spec" in \#*) continue ;; esac
    name=${spec%@*}; version=${spec##*@}
    file="$cache/npm/$(echo "${name#@}" | tr '/' '-')-$version.tgz"
    if [ -f "$file" ] && echo "$sum  $file" | sha256sum -c --status; then continue; fi
    command -v npm >/dev/null || { echo "deps: npm is needed for $spec" >&2; exit 1; }
    echo "deps: fetching $spec"
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
    got=$(ls "$tmp"/*.tgz)
    if ! echo "$sum  $got" | sha256sum -c --status; then
      echo "deps: $spec does not match its recorded SHA-256" >&2
      rm -rf "$tmp"; exit 1
    fi
    mv "$got" "$file"; rm -rf "$tmp"
  done < <(cat "${npm_lists[@]}" | sed 's/#.*//')
fi
