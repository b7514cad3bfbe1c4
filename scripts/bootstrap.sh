#!/usr/bin/env bash
# The set-up step: prepares a Debian 12 or 13 machine (as root) for building
# and testing the engine. It installs the Debian packages, then OpenSSL
# libcrypto 3.5 or newer (the system's, or one built from Debian's source
# into the cache, where CMake finds it by itself: cmake/dependencies.cmake).
# Idempotent: a second run installs nothing. The only script that calls
# apt-get; the others run it once, or say to.
#
# Usage: scripts/bootstrap.sh [--fuzz] [--debootstrap]
#   --fuzz         also clang 19 and its libFuzzer runtime (scripts/fuzz.sh)
#   --debootstrap  also debootstrap (scripts/debian13_check.sh)
set -euo pipefail

cache_root="${AMBREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ambrel}"
mkdir -p "$cache_root"

debian_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates perl
  libtomlplusplus-dev nlohmann-json3-dev libhowardhinnant-date-dev tzdata
  libhiredis-dev libgtest-dev libgmock-dev libbenchmark-dev redis-server
  python3 python3-venv python3-dev libssl-dev
)

# Installs those of the named Debian packages that are not installed yet.
install_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    echo "bootstrap: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

for option in "$@"; do
  case $option in
    --fuzz) debian_packages+=(clang-19 libclang-rt-19-dev) ;;
    --debootstrap) debian_packages+=(debootstrap) ;;
    *) echo "bootstrap: unknown option $option (known: --fuzz, --debootstrap)" >&2; exit 64 ;;
  esac
done

install_missing_packages "${debian_packages[@]}"

# --- OpenSSL libcrypto 3.5+ -------------------------------------------------
# The system's own libcrypto whenever it is 3.5 or newer (Debian 13's
# libssl-dev; a newer one signs faster), else the newest build in the cache,
# else a new build of Debian trixie's source. The system's is linked
# statically, with the libraries its pkg-config file names as private
# (cmake/dependencies.cmake), so their development packages are needed too.
static_libcrypto_packages() {
  local flag
  for flag in $(pkg-config --static --libs-only-l libcrypto); do
    case $flag in
      -lz) echo zlib1g-dev ;;
      -lzstd) echo libzstd-dev ;;
    esac
  done | sort -u
}

system_ssl=$(pkg-config --modversion libcrypto 2>/dev/null || echo 0)
if dpkg --compare-versions "$system_ssl" ge 3.5; then
  mapfile -t libcrypto_packages < <(static_libcrypto_packages)
  if ((${#libcrypto_packages[@]})); then install_missing_packages "${libcrypto_packages[@]}"; fi
  echo "bootstrap: using the system's libcrypto $system_ssl" >&2
  exit 0
fi

newest_cached=""
for done_marker in "$cache_root"/openssl-*/.built; do
  [[ -f "$done_marker" ]] || continue
  candidate=$(basename "$(dirname "$done_marker")")
  candidate=${candidate#openssl-}
  if [[ -z "$newest_cached" ]] || dpkg --compare-versions "$candidate" gt "$newest_cached"; then
    newest_cached=$candidate
  fi
done
if [[ -n "$newest_cached" ]]; then
  echo "bootstrap: the system's libcrypto is $system_ssl; using libcrypto $newest_cached from the cache" >&2
  exit 0
fi

source "$(dirname "${BASH_SOURCE[0]}")/debian_archive.sh"

# Debian's trixie source package, through an apt configuration of our own so
# that the machine's sources stay untouched.
archive_uri=$(debian_archive_uri)
if [[ -z "$archive_uri" ]]; then
  echo "bootstrap: this machine's apt sources name no Debian archive (security archives aside)," \
    "so the trixie openssl source cannot be fetched; add the Debian archive to the apt sources" \
    "or install OpenSSL 3.5+ and pass its prefix to CMake as OPENSSL_ROOT_DIR" >&2
  exit 1
fi
apt_dir="$cache_root/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/etc"
echo "deb-src $archive_uri trixie main" > "$apt_dir/etc/sources.list"
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/etc/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State=$apt_dir"
  -o "Dir::State::lists=$apt_dir/lists"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$apt_dir"
  -o "Dir::Cache::archives=$apt_dir/archives"
  -o "APT::Sandbox::User=root"
)
echo "bootstrap: fetching the trixie openssl source index from $archive_uri" >&2
apt-get "${apt_opts[@]}" update -qq >&2

download_dir="$cache_root/openssl-src"
mkdir -p "$download_dir"
version=""
for candidate in $(apt-cache "${apt_opts[@]}" showsrc openssl | awk '/^Version:/ {print $2}' | sort -Vr -u); do
  upstream=${candidate%%-*}
  if dpkg --compare-versions "$upstream" lt 3.5; then continue; fi
  echo "bootstrap: trying openssl source $candidate" >&2
  if (cd "$download_dir" && apt-get "${apt_opts[@]}" source --download-only "openssl=$candidate" >&2); then
    version=$upstream
    break
  fi
done
if [[ -z "$version" ]]; then
  echo "bootstrap: no openssl 3.5+ source package could be downloaded" >&2
  exit 1
fi

build_root="$cache_root/openssl-$version"
rm -rf "$build_root"
mkdir -p "$build_root"
tarball=$(ls "$download_dir"/openssl_"$version".orig.tar.* | grep -v '\.asc$' | head -n1)
tar -xf "$tarball" -C "$build_root"
src_dir=$(find "$build_root" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
echo "bootstrap: building libcrypto $version (about a minute and a half)" >&2
(
  cd "$src_dir"
  ./Configure no-shared no-tests no-docs no-apps no-legacy no-module -fPIC \
    --prefix="$build_root/install" --libdir=lib >&2
  make -j"$(nproc)" build_libs >&2
  make install_dev >&2
)
rm -rf "$src_dir"
touch "$build_root/.built"
echo "bootstrap: libcrypto $version built into $build_root" >&2
