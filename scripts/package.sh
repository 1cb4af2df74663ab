#!/usr/bin/env bash
# Builds the Debian package of quorvane from the release preset and prints its path on
# the last line (build/package/quorvane_<version>_<arch>.deb, as an absolute path).
#
# It builds in build/package (the release preset's settings without the tests), installs
# into a staging tree with `cmake --install`, adds what Debian asks of a package (compressed
# manual pages and changelog, md5sums, a control file whose Depends dpkg-shlibdeps
# computes, the relay's unit and settings conffile where Debian keeps them, with the
# maintainer scripts a service needs) and packs it with dpkg-deb. PACKAGE_BUILD_DIR=DIR packages an existing release
# build in DIR instead, without configuring or building it.
set -euo pipefail
cd "$(dirname "$0")/.."

maintainer="quorvane developers <maintainers@quorvane.dev>"

if [ -n "${PACKAGE_BUILD_DIR:-}" ]; then
  build=$PACKAGE_BUILD_DIR
else
  build=build/package
  bash scripts/install-deps.sh --run
  cmake --preset release -B "$build" -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >/dev/null
  cmake --build "$build" --target quorvane quorvane-relay >/dev/null
fi
build=$(cd "$build" && pwd)
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache_value QUORVANE_STATIC_DEPS)" = ON ] || { echo "package: $build is not a release build" >&2; exit 1; }
version=$(cache_value CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
deb="$build/quorvane_${version}_${arch}.deb"

# The staging tree sits where dpkg-shlibdeps expects a package's files: in debian/<package>
# (with its DEBIAN folder) beside a debian/control of the source package, a minimal one.
work="$build/deb"
root="$work/debian/quorvane"
rm -rf "$work" "$deb"
mkdir -p "$root/DEBIAN"
printf 'Source: quorvane\n\nPackage: quorvane\nArchitecture: any\n' >"$work/debian/control"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
# Debian keeps units and settings outside /usr: the relay's service comes with its unit in
# /lib/systemd/system and its settings file in /etc/default, a conffile.
mkdir -p "$root/lib"
mv "$root/usr/lib/systemd" "$root/lib/systemd"
rmdir --ignore-fail-on-non-empty "$root/usr/lib"
mv "$root/usr/etc" "$root/etc"
(cd "$root" && find etc -type f | sort | sed 's|^|/|') >"$root/DEBIAN/conffiles"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root"/usr/bin/*
doc="$root/usr/share/doc/quorvane"
gzip -9n "$root"/usr/share/man/man1/*.1 "$doc/README.md"

# A native package's changelog; its date is the last commit's, so rebuilds are identical.
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
printf 'quorvane (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date" | gzip -9n >"$doc/changelog.gz"

depends=$(cd "$work" && dpkg-shlibdeps -O debian/quorvane/usr/bin/* | sed -n 's/^shlibs:Depends=//p')

# The client embeds zlib on purpose (see the README); lintian is told so.
mkdir -p "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/quorvane" <<'OVERRIDES'
# The client is self-contained: OpenSSL, zlib and libstdc++ are linked in, so it runs
# on any Debian 12 or later with nothing but libc.
quorvane: embedded-library zlib [usr/bin/quorvane]
OVERRIDES

(cd "$root" && find usr lib -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"

# The service is installed disabled: the scripts only tell a running systemd of the unit,
# stop the service before its binary goes, and on purge forget it with its state (the
# relay key). Without systemd as PID 1 they do nothing.
cat >"$root/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
SCRIPT
cat >"$root/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ] && command -v deb-systemd-invoke >/dev/null; then
  deb-systemd-invoke stop quorvane-relay.service >/dev/null || true
fi
SCRIPT
cat >"$root/DEBIAN/postrm" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
if [ "$1" = purge ]; then
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge quorvane-relay.service >/dev/null || true
  fi
  rm -rf /var/lib/private/quorvane-relay /var/lib/quorvane-relay
fi
SCRIPT
cat >"$root/DEBIAN/control" <<CONTROL
Package: quorvane
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: ca-certificates
Section: net
Priority: optional
Description: tunnel client that forwards an endpoint's HTTP requests to localhost
 quorvane opens one WebSocket to the tunnel service, receives every HTTP
 request that reaches your endpoint, replays it against your local web server
 and sends the answer back. It honours HTTPS_PROXY, HTTP_PROXY and NO_PROXY
 (HTTP CONNECT and SOCKS5) and verifies TLS against the system's trusted
 certificates.
 .
 The package also holds quorvane-relay, a small tunnel service with a web
 inspector for development, demos, tests and webhooks, and its systemd unit
 (installed disabled).
CONTROL
find "$root" -type d -exec chmod 0755 {} +
find "$root/usr/share" "$root/lib" "$root/etc" "$root/DEBIAN" -type f -exec chmod 0644 {} +
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm" "$root/DEBIAN/postrm"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
