#!/usr/bin/env bash
# Builds the package into OUT the way `make package` does, and into OUT/next the same package
# with a higher version, repacked, for the upgrade tests. The package tests and the machine test
# start it each (`make test` runs them side by side): a run waits for one already building and
# uses its packages when they were made from the same tree.
set -euo pipefail
src="$1" out="$2"

mkdir -p "$(dirname "$out")"
exec 9>"$out.lock"
flock 9
# The tree as build-package copies it, file modes included, times left out.
tree_sum="$(tar -C "$src" --exclude-vcs --exclude='./build*' --exclude='./obj-*' --sort=name --mtime=@0 \
	--owner=0 --group=0 --numeric-owner -cf - . | sha256sum)"
if [ "$(cat "$out/tree.sha256" 2>/dev/null)" = "$tree_sum" ]; then
	echo "build_deb: $out holds the packages of this tree"
	exit 0
fi

rm -rf "$out"
bash "$src/scripts/build-package" "$out"

deb="$(ls "$out"/telemetry-agent_*.deb)"
version="$(dpkg-deb --field "$deb" Version)"
tree="$out/next/tree"
mkdir -p "$out/next"
dpkg-deb -R "$deb" "$tree"
sed -i "s/^Version: .*/Version: $version.1/" "$tree/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$tree" "$out/next/" >/dev/null
rm -rf "$tree"
echo "$tree_sum" >"$out/tree.sha256"
