#!/usr/bin/env bash
# Builds the Debian package (build/quarn_<version>_<arch>.deb, <version> as
# `quarn --version` prints it) and checks it without installing it: its
# control fields (dpkg-deb -I), then its files unpacked into a temporary
# directory (dpkg-deb -x): the binary runs and names the package's version,
# the bash completion is the binary's own, every manual page is there and
# compressed, the systemd user units (the dispatcher's and the relay's) are
# where `systemctl --user` finds them and run /usr/bin/quarn, the copyright
# and changelog are there; last, lintian
# where it is installed, which fails the check on any error. Nothing outside
# the build tree and the temporary directory is touched.
# Usage: scripts/package.sh   (after or instead of scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target quarn quarn_manpages quarn_completions >/dev/null
rm -f build/quarn_*.deb
(cd build && cpack -G DEB >/dev/null)
debs=(build/quarn_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "package.sh: cpack made no package" >&2; exit 1; }
echo "== package: $deb" >&2
fail() { echo "package.sh: $*" >&2; exit 1; }

dpkg-deb -I "$deb" >&2
version=$(dpkg-deb -f "$deb" Version)
built=$(build/quarn --version)
[[ $built == "quarn version $version" ]] ||
  fail "package version $version, but build/quarn --version says \"$built\""

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
usr=$tmp/usr

[[ $("$usr/bin/quarn" --version) == "quarn version $version" ]] ||
  fail "the packaged quarn does not print version $version"
diff <("$usr/bin/quarn" completion bash) "$usr/share/bash-completion/completions/quarn" ||
  fail "the bash completion differs from quarn completion bash"
for file in share/zsh/site-functions/_quarn share/fish/vendor_completions.d/quarn.fish \
  share/quarn/dispatcher.env.example share/quarn/launchd/com.zembrook.quarn.dispatcher.plist \
  share/quarn/relay.env.example share/quarn/launchd/com.zembrook.quarn.relay.plist \
  share/doc/quarn/copyright share/doc/quarn/changelog.gz; do
  [[ -s $usr/$file ]] || fail "no /usr/$file"
done
gzip -cd "$usr/share/doc/quarn/changelog.gz" | head -n 1 | grep -qF "quarn ($version)" ||
  fail "the changelog does not name version $version"
# One compressed page per page the build wrote, and nothing uncompressed.
pages=0
for page in build/man/man1/*.1; do
  gzip -t "$usr/share/man/man1/${page##*/}.gz" || fail "no compressed page ${page##*/}"
  pages=$((pages + 1))
done
((pages > 0)) || fail "the build wrote no manual pages"
[[ -z $(find "$usr/share/man" -name '*.1') ]] || fail "uncompressed manual pages in the package"
if command -v man >/dev/null 2>&1; then
  man -M "$usr/share/man" -w quarn-dispatcher-run >&2
fi
for service in dispatcher relay; do
  grep -q "^ExecStart=/usr/bin/quarn $service run " "$usr/lib/systemd/user/quarn-$service.service" ||
    fail "no systemd user unit running /usr/bin/quarn $service run in /usr/lib/systemd/user"
done
echo "== package: $pages manual pages, completions, units, copyright and changelog in place" >&2

if command -v lintian >/dev/null 2>&1; then
  # Errors fail the check; warnings and notes are shown.
  lintian --fail-on error --allow-root --tag-display-limit 0 "$deb" >&2 ||
    fail "lintian reports errors"
elif [[ -n ${QUARN_REQUIRE_TEST_TOOLS:-} ]]; then
  fail "lintian is not installed (scripts/install-deps.sh --test-tools)"
else
  echo "== package: lintian not installed, not run" >&2
fi
echo "== package: ok" >&2
