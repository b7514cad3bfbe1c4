#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 13 (trixie), as a new user
# would: builds a minimal root with debootstrap (minbase, plus git, python3
# and ca-certificates) from the Debian archive that this machine's apt
# sources name, clones this checkout's committed HEAD into it, and runs
# `bash scripts/demo.sh` and `bash scripts/test.sh` there, as root in a
# chroot with /proc, /sys and /dev mounted. Prints each command's exit code
# and time; exits non-zero when either fails.
#
# By hand, as root, not by CI: about 5 minutes with 8 cores, much longer with
# 2. The builds use as many jobs as `nproc` reports: on a shared machine run
# it as `taskset -c 0-7 bash scripts/debian13_check.sh`.
#
# Usage: scripts/debian13_check.sh [work-dir]
#   work-dir (default build/debian13) holds root/, made anew each run and
#   removed when both commands pass, and the log of each command (demo.log,
#   test.log).
#   AMBREL_CHECK_SUITE=bookworm checks a fresh Debian 12 the same way.
# The machine's name server and its locally added CA certificates
# (/usr/local/share/ca-certificates) are copied into the root, so that apt
# and pip there reach what they reach here.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/debian_archive.sh

work=$(realpath -m "${1:-build/debian13}")
root=$work/root
suite=${AMBREL_CHECK_SUITE:-trixie}

if ((EUID != 0)); then
  echo "debian13_check: run as root (debootstrap and chroot need it)" >&2
  exit 1
fi
if ! git diff --quiet HEAD; then
  echo "debian13_check: note: uncommitted changes are not checked (the root gets a clone of HEAD)" >&2
fi

# Mount points under the root, in mount order.
mounted=()

# Paths under the root that something is mounted on, deepest first.
mounts_under_root() {
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

# Ends what still runs inside the root (a server a test left behind keeps
# its mounts busy), then unmounts everything under it.
cleanup() {
  local pid target
  for pid in /proc/[0-9]*; do
    if [[ "$(readlink "$pid/root" 2>/dev/null)" == "$root" ]]; then kill -9 "${pid#/proc/}" 2>/dev/null || true; fi
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" 2>/dev/null || true
  done
  # Mounts debootstrap or a command left (debootstrap mounts /proc while it installs).
  while read -r target; do
    umount -R "$target" 2>/dev/null || umount -R -l "$target" 2>/dev/null || true
  done < <(mounts_under_root)
  if [[ -n "$(mounts_under_root)" ]]; then
    echo "debian13_check: still mounted under $root:" $(mounts_under_root) >&2
    return 1
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A previous run's root, never removed while something is mounted in it
# (the /dev bind would take the machine's /dev along).
if [[ -e "$root" ]]; then
  cleanup
  rm -rf --one-file-system "$root"
fi
mkdir -p "$work"

if ! command -v debootstrap >/dev/null; then
  bash scripts/bootstrap.sh --debootstrap
fi
archive=$(debian_archive_uri)
if [[ -z "$archive" ]]; then
  echo "debian13_check: this machine's apt sources name no Debian archive" >&2
  exit 1
fi

echo "debian13_check: debootstrap $suite from $archive into $root" >&2
start=$SECONDS
debootstrap --variant=minbase --include=git,python3,ca-certificates "$suite" "$root" "$archive" \
  >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
echo "debian13_check: root ready in $((SECONDS - start)) s" >&2

# Packages installed in the root start no services (they would run on this
# machine's network).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi

mount -t proc proc "$root/proc"
mounted+=("$root/proc")
for dir in sys dev; do
  mount --rbind "/$dir" "$root/$dir"
  mounted+=("$root/$dir")
  mount --make-rslave "$root/$dir"
done

git clone -q "$repo" "$root/root/ambrel"
echo "debian13_check: checking $(git -C "$repo" log -1 --format='%h %s' | cut -c1-72)" >&2

# Runs one README command in the clone with a login's plain environment.
# Prints "<name>: exit <code>, <seconds> s".
run_in_root() {
  local name=$1 command=$2 began code
  echo "debian13_check: $command (log: $work/$name.log)" >&2
  began=$SECONDS
  # In the background, so that a signal to this script is handled at once
  # (the clean-up then ends what runs in the root).
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/ambrel && $command" >"$work/$name.log" 2>&1 &
  code=0
  wait $! || code=$?
  if ((code != 0)); then tail -n 40 "$work/$name.log" >&2; fi
  results+=("$command: exit $code, $((SECONDS - began)) s")
  return "$code"
}

results=()
status=0
run_in_root demo "bash scripts/demo.sh" || status=1
run_in_root test "bash scripts/test.sh" || status=1

echo "== $(. "$root/etc/os-release" && echo "$PRETTY_NAME"), $(chroot "$root" g++ --version 2>/dev/null | head -n1)"
printf '%s\n' "${results[@]}"
# The root (2 GB) stays for a look inside when a command failed.
if ((status == 0)) && cleanup; then rm -rf --one-file-system "$root"; fi
exit "$status"
