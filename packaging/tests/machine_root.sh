#!/usr/bin/env bash
# Makes ROOT, a Debian 12 root with systemd as its init for the machine test, unless it is
# already there from an earlier run: only the first run downloads it. Runs started together
# share one download (the later ones wait for it). The machine never writes to ROOT: each boot
# writes to an overlay of its own. Its log: ROOT.log.
set -euo pipefail
root="${1:?usage: machine_root.sh ROOT}"

# Besides systemd, what installing the package needs, so that the machine needs no mirror:
# the libraries it links and its recommended logrotate.
suite=bookworm
packages=systemd,systemd-sysv,dbus,ca-certificates,libcurl4,libldap-2.5-0,libssl3,libfmt9,logrotate
key="debootstrap --variant=minbase $suite $packages"

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [ -d "$root" ] && [ "$(cat "$root.made" 2>/dev/null)" = "$key" ]; then
	exit 0
fi
for tool in debootstrap systemd-nspawn; do
	if ! command -v "$tool" >/dev/null; then
		echo "machine_root: $tool is missing (scripts/install-deps installs it)" >&2
		exit 1
	fi
done

echo "machine_root: making a Debian $suite root in $root (log: $root.log)"
start=$SECONDS
# Never into a mount: debootstrap mounts /proc, /sys and maybe /dev inside the root it makes.
rm -rf --one-file-system "$root" "$root.new" "$root.made"
# In a mount namespace of its own, so that those mounts go when it ends, however it ends.
if ! unshare --mount --propagation private \
	debootstrap --variant=minbase --include="$packages" "$suite" "$root.new" >"$root.log" 2>&1; then
	echo "machine_root: debootstrap failed; the end of its log ($root.log):" >&2
	tail -n 20 "$root.log" >&2
	rm -rf --one-file-system "$root.new"
	exit 1
fi
# Downloaded packages are not needed again.
rm -rf "$root.new"/var/cache/apt/archives/*.deb
mv "$root.new" "$root"
echo "$key" >"$root.made"
echo "machine_root: done in $((SECONDS - start)) s"
