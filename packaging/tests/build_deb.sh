#!/usr/bin/env bash
# Builds the package into OUT the way `make package` does, and into OUT/next the same package
# with a higher version, repacked, for the upgrade tests.
set -euo pipefail
src="$1" out="$2"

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
