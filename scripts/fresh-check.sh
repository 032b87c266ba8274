#!/usr/bin/env bash
# Proves the README's test command on a truly fresh Debian 12 system: makes a
# pristine root with debootstrap (minbase: nothing beyond the base system, no
# sudo, git or curl), copies a clean clone of this checkout's HEAD into it and
# runs `scripts/setup.sh && scripts/test.sh` there, in systemd-nspawn where the
# machine allows it, otherwise in a chroot with /proc, /sys and /dev.
#
#   scripts/fresh-check.sh [--keep] [--root DIR] [-- command...]
#
# The command defaults to the README's test command. Uncommitted changes are
# not part of a clean clone: commit first. Needs root and the network to the
# Debian mirror named by this machine's apt sources. Exit status: that of the
# command; 75 when no root could be made (the reason on one line).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

keep=no
root=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=yes ;;
    --root)
      root=$2
      shift
      ;;
    --) shift; break ;;
    *)
      sed -n '2,13p' "$0" >&2
      exit 2
      ;;
  esac
  shift
done
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(bash -c 'scripts/setup.sh && scripts/test.sh')

cannot() {
  echo "fresh-check: cannot make a pristine root: $*" >&2
  exit 75
}

[ "$(id -u)" -eq 0 ] || cannot "debootstrap and chroot need root"

# The mirror this machine's apt sources name (deb822 or one-line form).
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1 || true)
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security | head -n1 || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap \
    >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap \
      >/dev/null 2>&1; } || cannot "debootstrap is not installed and apt-get could not install it"
fi

[ -n "$root" ] || root=$(mktemp -d /var/tmp/vantrel-fresh.XXXXXX)
mounted=()
cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ "$keep" = no ]; then rm -rf --one-file-system "$root"; else echo "fresh-check: root kept in $root"; fi
}
trap cleanup EXIT

start=$(date +%s)
echo "fresh-check: debootstrap bookworm from $mirror into $root"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1; then
  tail -n 5 "$root.debootstrap.log" >&2
  cannot "debootstrap failed (log: $root.debootstrap.log)"
fi
rm -f "$root.debootstrap.log"
# What an installed machine has and debootstrap leaves out: a root directory
# others may enter (mktemp made it 0700), and the hosts file naming localhost.
chmod 755 "$root"
cat >"$root/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
HOSTS
# The same apt sources as this machine (security updates included), so that
# the root installs what a fresh machine of this kind would.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# A clean clone: what is committed, nothing of this checkout's build trees.
# Without git (or outside a git checkout) the tree is copied, build trees left out.
if command -v git >/dev/null && git -C "$checkout" rev-parse -q --verify HEAD >/dev/null 2>&1; then
  git clone -q --no-hardlinks "$checkout" "$root/src/vantrel"
  git -C "$root/src/vantrel" checkout -q "$(git -C "$checkout" rev-parse HEAD)"
  rm -rf "$root/src/vantrel/.git"
  what="clean clone of $(git -C "$checkout" rev-parse --short HEAD)"
else
  mkdir -p "$root/src/vantrel"
  tar -C "$checkout" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/src/vantrel" -xf -
  what="copy of $checkout (not a git checkout)"
fi
echo "fresh-check: $what in /src/vantrel; running: ${command[*]}"

inner=(env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  LANG=C.UTF-8 TERM=dumb JOBS="${JOBS:-$(nproc)}" /bin/bash -c
  'ulimit -n 1024 2>/dev/null; cd /src/vantrel && exec "$@"' fresh-check "${command[@]}")
status=0
if command -v systemd-nspawn >/dev/null &&
  systemd-nspawn -q --register=no --keep-unit -D "$root" --pipe /bin/true >/dev/null 2>&1; then
  echo "fresh-check: in systemd-nspawn"
  systemd-nspawn -q --register=no --keep-unit -D "$root" --pipe "${inner[@]}" || status=$?
else
  echo "fresh-check: in a chroot"
  for m in proc sys dev dev/pts; do
    mkdir -p "$root/$m"
    case "$m" in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sys "$root/sys" ;;
      dev) mount --bind /dev "$root/dev" ;;
      dev/pts) mount --bind /dev/pts "$root/dev/pts" ;;
    esac || cannot "could not mount /$m in the root"
    mounted+=("$root/$m")
  done
  chroot "$root" "${inner[@]}" || status=$?
fi
elapsed=$(($(date +%s) - start))
printf 'fresh-check: status %d after %dm%02ds\n' "$status" $((elapsed / 60)) $((elapsed % 60))
exit "$status"
