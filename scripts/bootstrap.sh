#!/usr/bin/env bash
# Prepares a Debian 12 or 13 machine (as root) for building and testing the
# engine: Debian packages, then OpenSSL libcrypto 3.5 or newer. Idempotent: a
# second run installs nothing and prints where libcrypto lives.
#
# Prints, as its last line, OPENSSL_ROOT=<dir> (empty when the system's own
# libcrypto is new enough); scripts/build.sh, fuzz.sh and the Python builds
# (python_build.sh) pass it on to CMake, which also finds that directory by
# itself (cmake/dependencies.cmake).
set -euo pipefail

cache_root="${AMBREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ambrel}"
mkdir -p "$cache_root"

debian_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates perl
  libtomlplusplus-dev nlohmann-json3-dev libhowardhinnant-date-dev tzdata
  libhiredis-dev libgtest-dev libgmock-dev libbenchmark-dev redis-server
  python3 python3-venv python3-dev
)

missing=()
for pkg in "${debian_packages[@]}"; do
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

# --- OpenSSL libcrypto 3.5+ -------------------------------------------------
# The system's own libcrypto whenever it is 3.5 or newer (Debian 13 has 3.5;
# a newer one signs faster), else the newest build in the cache, else a new
# build of Debian trixie's source.
system_ssl=$(pkg-config --modversion libcrypto 2>/dev/null || echo 0)
if dpkg --compare-versions "$system_ssl" ge 3.5; then
  echo "bootstrap: using the system's libcrypto $system_ssl" >&2
  echo "OPENSSL_ROOT="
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
  echo "OPENSSL_ROOT=$cache_root/openssl-$newest_cached/install"
  exit 0
fi

# The Debian archive this machine's apt already uses: the first enabled entry
# of its sources (one-line .list files and deb822 .sources files, in apt's
# order) whose suite is this release's own or a Debian alias (bookworm,
# bookworm-updates, stable, ...). Security archives and third-party
# repositories are skipped.
debian_archive_uri() {
  local codename list parts file
  codename=$( (. /etc/os-release && echo "${VERSION_CODENAME:-}") 2>/dev/null || true)
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  {
    if [[ -f "$list" ]]; then one_line_sources < "$list"; fi
    for file in "$parts"/*; do
      case "$file" in
        *.list) one_line_sources < "$file" ;;
        *.sources) deb822_sources < "$file" ;;
      esac
    done
  } | awk -v codename="$codename" '
    { split($2, part, "-") }
    uri == "" && part[1] != "" && (part[1] == codename || part[1] ~ /^(oldstable|stable|testing|unstable|sid)$/) &&
      part[2] != "security" && $1 !~ /security/ { uri = $1 }
    END { if (uri != "") print uri }'
}

# "URI SUITE" per entry of a one-line sources file:
# deb [options] URI SUITE COMPONENT...
one_line_sources() {
  awk '{ sub(/#.*/, "") }
    $1 == "deb" || $1 == "deb-src" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) print $i, $(i + 1)
    }'
}

# "URI SUITE" per suite of each enabled stanza of a deb822 sources file
# (Types, URIs, Suites, Enabled; continuation lines start with blanks).
deb822_sources() {
  awk '
    function flush(   n, t, u, s, j, deb) {
      n = split(types, t, " ")
      for (j = 1; j <= n; j++) if (t[j] == "deb" || t[j] == "deb-src") deb = 1
      if (deb && tolower(enabled) != "no" && split(uris, u, " ") > 0) {
        n = split(suites, s, " ")
        for (j = 1; j <= n; j++) print u[1], s[j]
      }
      types = uris = suites = enabled = field = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      if (field == "types") types = types " " $0
      else if (field == "uris") uris = uris " " $0
      else if (field == "suites") suites = suites " " $0
      next
    }
    {
      colon = index($0, ":")
      field = tolower(substr($0, 1, colon - 1))
      value = substr($0, colon + 1)
      if (field == "types") types = value
      else if (field == "uris") uris = value
      else if (field == "suites") suites = value
      else if (field == "enabled") { enabled = value; gsub(/[ \t]/, "", enabled) }
    }
    END { flush() }'
}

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
echo "OPENSSL_ROOT=$build_root/install"
