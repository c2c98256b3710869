#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32) static libraries the three programs link, from Debian 12's own
# source packages, into a prefix cached outside the clone and keyed by the pinned versions, this script
# and the toolchain file. A cached prefix costs one hash. Prints the prefix on standard output.
#
#   scripts/windows-deps.sh            build when missing, print the prefix
#   ZORVAN_WINDOWS_DEPS_CACHE=DIR      cache folder (default: $XDG_CACHE_HOME/zorvan/windows-deps)
set -euo pipefail

# Source package pins: Debian 12 versions, checked with `apt-cache showsrc NAME`.
SOURCES=(
  openssl=3.0.20-1~deb12u2
  curl=7.88.1-10+deb12u15
  libsodium=1.0.18-1+deb12u1
  libzip=1.7.3-1
  libzstd=1.5.4+dfsg2-5
  glfw3=3.3.8-1
  imgui=1.86+ds-1
  nlohmann-json3=3.11.2-2
  cpp-httplib=0.11.4+ds-1+deb12u1
  googletest=1.12.1-0.2
)
# zlib is Debian's own MinGW build (binary package libz-mingw-w64-dev), not rebuilt here.
ZLIB_PACKAGE=libz-mingw-w64-dev

HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
SYSROOT=/usr/$HOST

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

die() {
  echo "windows-deps: $*" >&2
  exit 1
}

for tool in "$CC" "$CXX" $HOST-ar $HOST-ranlib $HOST-windres cmake make perl autoreconf libtoolize \
  dpkg-source apt-get flock sha256sum; do
  command -v "$tool" >/dev/null || die "missing $tool (run scripts/setup.sh)"
done
zlib_version=$(dpkg-query -W -f='${Version}' "$ZLIB_PACKAGE" 2>/dev/null) ||
  die "missing $ZLIB_PACKAGE (run scripts/setup.sh)"
[[ -f $SYSROOT/lib/libz.a && -f $SYSROOT/include/zlib.h ]] || die "$ZLIB_PACKAGE holds no static libz.a"

# The key changes with any pin, this script, the toolchain file or the compilers themselves.
key=$({
  printf '%s\n' "${SOURCES[@]}" "$ZLIB_PACKAGE=$zlib_version"
  dpkg-query -W -f='${Package}=${Version}\n' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  cat "${BASH_SOURCE[0]}" "$toolchain"
} | sha256sum | cut -c1-16)

cache=${ZORVAN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvan/windows-deps}
prefix=$cache/$key
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per cache: parallel configures wait here and then find the prefix.
exec 9>"$cache/.lock"
flock 9
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

scratch=$(mktemp -d "$cache/.scratch-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM HUP
stage=$scratch/prefix
logs=$scratch/logs
mkdir -p "$stage/include" "$stage/lib" "$logs" "$scratch/src"
started=$SECONDS

# Runs one step with its output in a log; on failure the log is kept beside the cache and its end shown.
step() {
  local name=$1
  shift
  echo "windows-deps: $name" >&2
  # A plain command, not a condition: in a condition errexit would be off inside the step.
  local status
  set +e
  (
    set -e
    cd "$scratch/src"
    "$@"
  ) >"$logs/$name.log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    cp "$logs/$name.log" "$cache/failed-$name.log"
    tail -n 40 "$logs/$name.log" >&2
    die "$name failed (full log: $cache/failed-$name.log)"
  fi
}

# The folder dpkg-source made for a pinned source package: NAME-UPSTREAM.
source_dir() {
  local name=$1 pin version upstream
  for pin in "${SOURCES[@]}"; do
    [[ ${pin%%=*} == "$name" ]] || continue
    version=${pin#*=}
    upstream=${version#*:}
    upstream=${upstream%-*}
    echo "$scratch/src/$name-$upstream"
    return 0
  done
  echo "no pin for $name" >&2
  return 1
}

fetch() {
  # Verified by apt against the signed archive index. Pins that left the archive fail here.
  apt-get source -q=2 "${SOURCES[@]}"
  for pin in "${SOURCES[@]}"; do
    [[ -d $(source_dir "${pin%%=*}") ]] || {
      echo "no source folder for $pin"
      return 1
    }
  done
}

cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

ZLIB_ARGS=(-DZLIB_LIBRARY="$SYSROOT/lib/libz.a" -DZLIB_INCLUDE_DIR="$SYSROOT/include")

build_openssl() {
  cd "$(source_dir openssl)"
  # Libraries only: no tests, no docs, no command-line program. The configuration folder is fixed to the
  # administrators-only place OpenSSL's own Windows builds use (a build-machine path would name a folder
  # any user may create on C:), and nothing is ever loaded as a DLL (no engines, no provider modules).
  CC=$CC AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres \
    ./Configure mingw64 no-shared no-tests no-dso --prefix="$stage" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL"
  make -j "$jobs" build_libs
  make install_dev
}

build_zstd() {
  cmake_build "$(source_dir libzstd)/build/cmake" "$scratch/build-zstd" \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF
}

build_sodium() {
  cd "$(source_dir libsodium)"
  autoreconf -fi
  mkdir -p "$scratch/build-sodium"
  cd "$scratch/build-sodium"
  CC=$CC "$(source_dir libsodium)/configure" --host=$HOST --prefix="$stage" \
    --disable-shared --enable-static --disable-dependency-tracking --disable-ssp
  make -j "$jobs"
  make install
}

build_curl() {
  # HTTP and HTTPS over OpenSSL only; the Windows root store comes through CURLSSLOPT_NATIVE_CA.
  cmake_build "$(source_dir curl)" "$scratch/build-curl" \
    -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DOPENSSL_INCLUDE_DIR="$stage/include" -DOPENSSL_CRYPTO_LIBRARY="$stage/lib/libcrypto.a" \
    -DOPENSSL_SSL_LIBRARY="$stage/lib/libssl.a" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DLIB_EAY="$stage/lib/libcrypto.a" -DSSL_EAY="$stage/lib/libssl.a" \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_WIN32_LDAP=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=ON "${ZLIB_ARGS[@]}"
}

build_libzip() {
  # Stored and deflate entries only; no encryption backends.
  cmake_build "$(source_dir libzip)" "$scratch/build-libzip" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF "${ZLIB_ARGS[@]}"
}

build_glfw() {
  cmake_build "$(source_dir glfw3)" "$scratch/build-glfw" \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
}

build_imgui() {
  # The files Debian's libimgui.a holds for our use: the core, the C++ string helpers, and the GLFW and
  # OpenGL 3 backends. The Linux build does not draw through imgui_freetype, so neither does this one.
  local src obj=$scratch/build-imgui f
  src=$(source_dir imgui)
  mkdir -p "$obj"
  for f in imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp misc/cpp/imgui_stdlib.cpp \
    backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp; do
    echo "$f"
  done | xargs -P "$jobs" -I{} sh -c \
    'o="$1/$(basename "$2" .cpp).o"; exec "$3" -std=c++17 -O2 -I"$4" -I"$5/include" -c "$4/$2" -o "$o"' \
    sh "$obj" {} "$CXX" "$src" "$stage"
  $HOST-ar rcs "$stage/lib/libimgui.a" "$obj"/*.o
  mkdir -p "$stage/include/imgui/backends"
  cp "$src"/*.h "$src"/misc/cpp/*.h "$stage/include/imgui/"
  cp "$src"/backends/imgui_impl_glfw.h "$src"/backends/imgui_impl_opengl3.h \
    "$src"/backends/imgui_impl_opengl3_loader.h "$stage/include/imgui/backends/"
}

build_json() {
  cmake_build "$(source_dir nlohmann-json3)" "$scratch/build-json" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_httplib() {
  # Header-only on Windows (Linux links Debian's compiled form of the same header).
  install -m 0644 "$(source_dir cpp-httplib)/httplib.h" "$stage/include/httplib.h"
}

build_googletest() {
  cmake_build "$(source_dir googletest)" "$scratch/build-googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

echo "windows-deps: building into $prefix ($jobs jobs)" >&2
step fetch fetch
step openssl build_openssl
step zstd build_zstd
step libsodium build_sodium
step curl build_curl
step libzip build_libzip
step glfw build_glfw
step imgui build_imgui
step nlohmann-json build_json
step cpp-httplib build_httplib
step googletest build_googletest

for lib in crypto ssl curl sodium zip zstd glfw3 imgui gtest gtest_main gmock gmock_main; do
  [[ -f $stage/lib/lib$lib.a ]] || die "the builds left no lib$lib.a"
done
for header in openssl/ssl.h curl/curl.h sodium.h zip.h zstd.h GLFW/glfw3.h imgui/imgui.h \
  imgui/backends/imgui_impl_glfw.h nlohmann/json.hpp httplib.h gtest/gtest.h; do
  [[ -f $stage/include/$header ]] || die "the builds left no $header"
done
# Nothing in the prefix may point back into the scratch folder it was built in (CMake's package files
# are relative to their own place; pkg-config, libtool and *-config files are not).
find "$stage" -name '*.la' -delete
rm -rf "$stage/bin" "$stage/share/man" "$stage/share/doc" "$stage/share/pkgconfig" "$stage/lib/pkgconfig"
{
  printf '%s\n' "${SOURCES[@]}" "$ZLIB_PACKAGE=$zlib_version"
} >"$stage/versions.txt"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
rm -f "$cache"/failed-*.log
echo "windows-deps: done in $((SECONDS - started)) s" >&2
echo "$prefix"
