#!/usr/bin/env bash
# The launcher of every C and C++ compile: ccache, set up so that its hits
# cross checkouts in different folders (paths below the checkout are hashed
# relative to it).
#
# Precompiled headers are the exception: GCC's .gch is tied to the build that
# made it, and one served from the cache to a build in another folder can crash
# the compiler, so a .gch is always compiled afresh, without ccache. The
# objects compiled with it still hit across folders: beside the .gch goes a
# .gch.sum, a digest of what the header holds (its preprocessed text, the
# compiler and the flags, with the checkout's folder taken out), which ccache
# hashes in place of the .gch itself (its pch_external_checksum setting).
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_PCH_EXTSUM=true

out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"
done
case "$out" in
  *.gch) ;;
  *) exec ccache "$@" ;;
esac

rm -f "$out.sum"
"$@" || exit $?

# The same command, preprocessing only, without its outputs and dependency file.
cmd=()
skip=0
for a in "$@"; do
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  case "$a" in
    -o | -MT | -MF | -MQ) skip=1 ;;
    -MD | -MMD) ;;
    *) cmd+=("$a") ;;
  esac
done
set -o pipefail
base="$CCACHE_BASEDIR"
if digest=$( {
      "$1" -dumpfullversion -dumpmachine
      printf '%s\n' "${cmd[@]}"
      "${cmd[@]}" -E -P -o -
    } | sed "s|$base|<root>|g" | sha256sum); then
  printf '%s\n' "$digest" > "$out.sum.$$" && mv -f "$out.sum.$$" "$out.sum" && exit 0
fi
rm -f "$out" "$out.sum.$$"
echo "compiler_launcher: could not digest the precompiled header $out" >&2
exit 1
