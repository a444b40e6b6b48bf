#!/usr/bin/env bash
# Builds libopenmpt for WebAssembly from Debian's own source package, the same version as the
# desktop's libopenmpt-dev, into OUTPUT_DIR/install (include/ and lib/libopenmpt.a).
#
# The machine's package configuration is left as it is: the source is fetched with a sources
# list, package lists and a cache of our own under OUTPUT_DIR, given to apt-get with -o options.
# A second run for the same package version, compiler and flags does nothing.
set -euo pipefail

out=${1:?usage: build-libopenmpt-wasm.sh OUTPUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)

version=$(dpkg-query -W -f='${Version}' libopenmpt-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "build-libopenmpt-wasm: libopenmpt-dev is not installed (run scripts/setup.sh)" >&2
  exit 1
fi
# Built for size: the library is most of the page (at -O3 the page is 648 KB gzipped, at -Oz
# 580 KB; 555 KB since Asyncify leaves all of the library alone, cmake/web.cmake), and the show
# runs as fast with it. Our own code stays at -O3, and so does the link: linked at -Oz the page
# was 26 KB smaller, but the show between halts took a fifth longer (-Os: 18 KB, 6 % longer).
cxxflags="-Oz -fexceptions"
# The stamp names what the library was built from and with: a new package or compiler builds it
# again.
compiler=$(emcc --version 2>/dev/null | head -n 1 || true)
if [ -z "$compiler" ]; then
  echo "build-libopenmpt-wasm: emcc not found (run scripts/setup-web.sh)" >&2
  exit 1
fi
stamp="$out/install/built"
want="libopenmpt $version for wasm32 with $compiler, CXXFLAGS=$cxxflags"
if [ -f "$out/install/lib/libopenmpt.a" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

for tool in emconfigure emmake dpkg-source; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-libopenmpt-wasm: $tool not found (run scripts/setup-web.sh)" >&2
    exit 1
  fi
done
# Debian's emscripten finds its JavaScript helpers (acorn) there.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

# The source entry: the archive and suite the installed binary package came from.
origin=$(apt-cache madison libopenmpt-dev | awk -F'|' -v v="$version" '
  { gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3) }
  $2 == v && $3 ~ / Packages$/ { print $3; exit }')
if [ -z "$origin" ]; then
  echo "build-libopenmpt-wasm: no package archive offers libopenmpt-dev $version" >&2
  exit 1
fi
read -r uri suite_component _ <<<"$origin"
suite=${suite_component%%/*}
component=${suite_component#*/}

apt_dir="$out/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
echo "deb-src $uri $suite $component" >"$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)"
)

echo "libopenmpt for wasm: fetching Debian's source of $version"
apt-get "${apt_options[@]}" -qq update
src="$out/src"
rm -rf "$src"
mkdir -p "$src"
(cd "$src" && apt-get "${apt_options[@]}" -qq source --download-only "libopenmpt=$version" >/dev/null)
dsc=$(ls "$src"/libopenmpt_*.dsc)
# The files were checked against the signed source index by apt-get; unpacking applies
# Debian's patches.
dpkg-source --no-check -x "$dsc" "$src/libopenmpt" >/dev/null

echo "libopenmpt for wasm: building"
cd "$src/libopenmpt"
emconfigure ./configure --host=wasm32-unknown-linux --prefix="$out/install" \
  --enable-static --disable-shared \
  --disable-openmpt123 --disable-examples --disable-tests --disable-doxygen-doc \
  --without-zlib --without-mpg123 --without-ogg --without-vorbis --without-vorbisfile \
  --without-pulseaudio --without-portaudio --without-portaudiocpp --without-sndfile --without-flac \
  CXXFLAGS="$cxxflags" CFLAGS="-Oz" >"$out/configure.log" 2>&1 ||
  { tail -20 "$out/configure.log" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
emmake make -j"$jobs" >"$out/make.log" 2>&1 || { tail -30 "$out/make.log" >&2; exit 1; }
rm -rf "$out/install"
make install >"$out/install.log" 2>&1 || { tail -20 "$out/install.log" >&2; exit 1; }
echo "$want" >"$stamp"
rm -rf "$apt_dir" "$src"
echo "libopenmpt for wasm: $out/install/lib/libopenmpt.a"
