#!/usr/bin/env bash
# Builds the libraries the Windows programs link statically — zlib, libpng, SDL2, libopenmpt —
# from Debian's own source packages (the versions of the machine's -dev packages), and
# googletest from /usr/src/googletest, with the mingw-w64 posix compilers, into OUTPUT_DIR/install.
#
# The machine's package configuration is left as it is: the sources are fetched with a sources
# list, package lists and a cache of our own under OUTPUT_DIR, given to apt-get with -o options.
# A stamp holds the package versions and the compiler's version: a second run with the same ones
# does nothing, an upgrade of either rebuilds.
set -euo pipefail

out=${1:?usage: build-windows-deps.sh OUTPUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
for tool in "$cc" "$cxx" "$host-gcc-ar-posix" "$host-gcc-ranlib-posix" "$host-windres" cmake ninja dpkg-source; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-windows-deps: $tool not found (run scripts/setup.sh)" >&2
    exit 1
  fi
done

# Binary package → its source package and version, as installed here.
binaries=(zlib1g-dev libpng-dev libsdl2-dev libopenmpt-dev libgtest-dev)
declare -A source_of version_of
for binary in "${binaries[@]}"; do
  line=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$binary" 2>/dev/null || true)
  if [ -z "$line" ]; then
    echo "build-windows-deps: $binary is not installed (run scripts/setup.sh)" >&2
    exit 1
  fi
  read -r source_of[$binary] version_of[$binary] <<<"$line"
done

compiler=$("$cxx" --version | head -1)
flags="-O2"
want="compiler: $compiler; flags: $flags"
for binary in "${binaries[@]}"; do
  want+="; ${source_of[$binary]} ${version_of[$binary]}"
done
stamp="$out/install/built"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
started=$(date +%s)
rm -rf "$out/install" "$out/build"
mkdir -p "$out/install" "$out/build"
prefix="$out/install"

# A private apt state with deb-src lines for every archive and suite that offers the packages.
apt_dir="$out/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
for binary in zlib1g-dev libpng-dev libsdl2-dev libopenmpt-dev; do
  apt-cache madison "$binary" | awk -F'|' '
    { gsub(/^ +| +$/, "", $3) }
    $3 ~ / Packages$/ { split($3, f, " "); split(f[2], sc, "/"); print "deb-src " f[1] " " sc[1] " " sc[2] }'
done | sort -u >"$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
  echo "build-windows-deps: no package archive offers the libraries' sources" >&2
  exit 1
fi
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)"
)
echo "windows libraries: fetching Debian's sources"
apt-get "${apt_options[@]}" -qq update

src="$out/src"
rm -rf "$src"
mkdir -p "$src"
# fetch SOURCE VERSION: the exact version, else each version the source index offers, newest
# first (a security update's source can be missing from its archive while its binary is
# installed; the main suite's version of the same release builds the same way).
fetch() {
  local name=$1 version=$2 dsc candidate
  mkdir -p "$src/$name.dl"
  local candidates=("$version")
  mapfile -t -O 1 candidates < <(apt-cache "${apt_options[@]}" showsrc "$name" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -u -r -V)
  for candidate in "${candidates[@]}"; do
    rm -rf "$src/$name.dl"/*
    if (cd "$src/$name.dl" && apt-get "${apt_options[@]}" -qq source --download-only "$name=$candidate" >/dev/null 2>&1); then
      [ "$candidate" = "$version" ] || echo "windows libraries: $name $version's source is not offered; building $candidate"
      break
    fi
    candidate=
  done
  if [ -z "$candidate" ]; then
    echo "build-windows-deps: no source of $name can be fetched" >&2
    exit 1
  fi
  dsc=$(ls "$src/$name.dl"/*.dsc)
  # The files were checked against the signed source index by apt-get; unpacking applies
  # Debian's patches.
  dpkg-source --no-check -x "$dsc" "$src/$name" >/dev/null
}

toolchain="$here/../cmake/windows-toolchain.cmake"
cmake_build() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$out/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DRETRACE_WINDOWS_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_POLICY_DEFAULT_CMP0074=NEW "$@" >"$out/build/$name.log" 2>&1 ||
    { tail -30 "$out/build/$name.log" >&2; exit 1; }
  cmake --build "$out/build/$name" -j "$jobs" >>"$out/build/$name.log" 2>&1 ||
    { tail -30 "$out/build/$name.log" >&2; exit 1; }
  cmake --install "$out/build/$name" >>"$out/build/$name.log" 2>&1 ||
    { tail -30 "$out/build/$name.log" >&2; exit 1; }
}

for binary in zlib1g-dev libpng-dev libsdl2-dev libopenmpt-dev; do
  fetch "${source_of[$binary]}" "${version_of[$binary]}"
done

# zlib's pkg-config file, which libpng's names.
write_zlib_pc() {
  mkdir -p "$prefix/lib/pkgconfig"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: zlib\nDescription: zlib compression library\nVersion: %s\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
    "$prefix" "$(v=${version_of[zlib1g-dev]#*:}; echo "${v%%.dfsg*}")" >"$prefix/lib/pkgconfig/zlib.pc"
}

echo "windows libraries: zlib"
# Debian's zlib source has no win32/ folder (its resource file): the static library alone.
cmake -S "$src/zlib" -B "$out/build/zlib" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DRETRACE_WINDOWS_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="$flags" >"$out/build/zlib.log" 2>&1 || { tail -30 "$out/build/zlib.log" >&2; exit 1; }
cmake --build "$out/build/zlib" --target zlibstatic -j "$jobs" >>"$out/build/zlib.log" 2>&1 ||
  { tail -30 "$out/build/zlib.log" >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp "$out/build/zlib/libzlibstatic.a" "$prefix/lib/libz.a"
cp "$src/zlib/zlib.h" "$out/build/zlib/zconf.h" "$prefix/include/"
write_zlib_pc

echo "windows libraries: libpng"
cmake_build libpng "$src/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -Dld-version-script=OFF -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"

echo "windows libraries: SDL2"
cmake_build sdl2 "$src/libsdl2" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF

echo "windows libraries: googletest"
cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF

echo "windows libraries: libopenmpt"
(
  cd "$src/libopenmpt"
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" ./configure --host=$host --prefix="$prefix" \
    --enable-static --disable-shared \
    --disable-openmpt123 --disable-examples --disable-tests --disable-doxygen-doc \
    --without-zlib --without-mpg123 --without-ogg --without-vorbis --without-vorbisfile \
    --without-pulseaudio --without-portaudio --without-portaudiocpp --without-sndfile --without-flac \
    --without-sdl2 \
    CC="$cc" CXX="$cxx" AR="$host-gcc-ar-posix" RANLIB="$host-gcc-ranlib-posix" \
    CFLAGS="$flags" CXXFLAGS="$flags" >"$out/build/libopenmpt.log" 2>&1 ||
    { tail -30 "$out/build/libopenmpt.log" >&2; exit 1; }
  make -j"$jobs" >>"$out/build/libopenmpt.log" 2>&1 || { tail -30 "$out/build/libopenmpt.log" >&2; exit 1; }
  make install >>"$out/build/libopenmpt.log" 2>&1 || { tail -30 "$out/build/libopenmpt.log" >&2; exit 1; }
)

# The licences of what the programs link, for the package.
licences="$prefix/licences"
mkdir -p "$licences"
cp "$src/zlib/debian/copyright" "$licences/zlib.txt"
cp "$src/libpng1.6/debian/copyright" "$licences/libpng.txt"
cp "$src/libsdl2/debian/copyright" "$licences/SDL2.txt"
cp "$src/libopenmpt/debian/copyright" "$licences/libopenmpt.txt"
# The C++ run-time and winpthreads are linked in too.
cp /usr/share/doc/mingw-w64-common/copyright "$licences/mingw-w64.txt" 2>/dev/null || true
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licences/gcc-runtime.txt" 2>/dev/null || true

echo "$want" >"$stamp"
rm -rf "$apt_dir" "$src" "$out/build"
echo "windows libraries: built in $(( $(date +%s) - started )) s into $prefix"
