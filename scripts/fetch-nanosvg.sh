#!/usr/bin/env bash
# Prints an include folder holding nanosvg.h and nanosvgrast.h, taken from Debian's libsdl2-image
# source package and checked against pinned digests. Cached outside the clone; the network is used
# only when the cache is empty or damaged. Called by CMake at configure time, for Linux and the
# Windows cross build alike. Progress goes to standard error; standard output is the folder only.
set -euo pipefail

SOURCE_PACKAGE=libsdl2-image
SOURCE_VERSION=2.6.3+dfsg-1
ORIG_DIR=SDL2_image-2.6.3
NANOSVG_SHA256=b982624081aadf534c77519efa37e3c7d844d8777b68057c63b14bcce4c6a837
NANOSVGRAST_SHA256=d738bca1eff8e5c8952523ec176a87afd64689906e420e4dc02b43232e997b3c

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/zorvan/sources"
# Keyed by the digests, so a new pin never reads an old copy.
target="$cache_root/nanosvg-${SOURCE_VERSION}-${NANOSVG_SHA256:0:12}-${NANOSVGRAST_SHA256:0:12}"

digests_match() {
  local dir=$1
  [[ -f "$dir/nanosvg.h" && -f "$dir/nanosvgrast.h" ]] || return 1
  printf '%s  %s\n%s  %s\n' "$NANOSVG_SHA256" "$dir/nanosvg.h" "$NANOSVGRAST_SHA256" "$dir/nanosvgrast.h" |
    sha256sum --check --status
}

if digests_match "$target/include"; then
  printf '%s\n' "$target/include"
  exit 0
fi

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.nanosvg.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "fetch-nanosvg: fetching $SOURCE_PACKAGE $SOURCE_VERSION source package" >&2
# apt checks the files against the signed Sources index.
(cd "$work" && apt-get source --download-only "$SOURCE_PACKAGE=$SOURCE_VERSION" >&2)
shopt -s nullglob
tarballs=("$work"/"${SOURCE_PACKAGE}"_*.orig.tar.*)
if ((${#tarballs[@]} != 1)); then
  echo "fetch-nanosvg: no original tarball of $SOURCE_PACKAGE $SOURCE_VERSION (are deb-src entries set? run scripts/setup.sh)" >&2
  exit 1
fi
mkdir -p "$work/include"
tar -xf "${tarballs[0]}" -C "$work" "$ORIG_DIR/nanosvg.h" "$ORIG_DIR/nanosvgrast.h"
mv "$work/$ORIG_DIR/nanosvg.h" "$work/$ORIG_DIR/nanosvgrast.h" "$work/include/"
if ! digests_match "$work/include"; then
  echo "fetch-nanosvg: the headers in $SOURCE_PACKAGE $SOURCE_VERSION do not match the pinned SHA-256 digests" >&2
  exit 1
fi

# Published in one rename, so a concurrent configure sees either nothing or the whole folder.
mkdir -p "$work/publish"
mv "$work/include" "$work/publish/include"
rm -rf "$target.old"
if [[ -e "$target" ]]; then mv "$target" "$target.old"; fi
if ! mv -T "$work/publish" "$target" 2>/dev/null; then
  digests_match "$target/include" || { echo "fetch-nanosvg: cannot publish $target" >&2; exit 1; }
fi
rm -rf "$target.old"
printf '%s\n' "$target/include"
