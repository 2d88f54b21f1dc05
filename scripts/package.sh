#!/usr/bin/env bash
# Builds the Debian package (build/quarn_<version>_<arch>.deb) and checks it.
# As root on Debian, with no quarn package installed yet, it installs the
# package with apt-get, runs the installed files (quarn --version, the bash
# completion, man -w quarn-dispatcher-run when man is there) and removes the
# package again, so the machine is left as it was. Otherwise it unpacks the
# package into a temporary directory and runs the files from there.
# Usage: scripts/package.sh   (after or instead of scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target quarn quarn_manpages quarn_completions quarn-devstack-relay quarn-devstack-forgejo \
  >/dev/null
rm -f build/quarn_*.deb
(cd build && cpack -G DEB >/dev/null)
debs=(build/quarn_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "package.sh: cpack made no package" >&2; exit 1; }
echo "== package: $deb" >&2
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends >&2

# check <root>: runs the files of the package as installed under <root>.
check() {
  local root=$1 quarn=$1/usr/bin/quarn
  "$quarn" --version
  diff <("$quarn" completion bash) "$root/usr/share/bash-completion/completions/quarn"
  echo "bash completion: matches quarn completion bash" >&2
  if [[ -z $root ]] && grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "man pages: not checked, dpkg here leaves out /usr/share/man" >&2
    skip_man=1
  else
    for page in quarn quarn-dispatcher-run; do
      [[ -f $root/usr/share/man/man1/$page.1 ]] || { echo "no man page $page.1" >&2; return 1; }
    done
  fi
  grep -q "^ExecStart=/usr/bin/quarn dispatcher run " \
    "$root/usr/share/quarn/systemd/quarn-dispatcher.service"
}

installed=$(dpkg-query -W -f='${Status}' quarn 2>/dev/null || true)
if [[ "$(id -u)" == 0 && -f /etc/debian_version && $installed != *" installed" ]]; then
  echo "== package: apt-get install, check, apt-get remove" >&2
  trap 'apt-get remove -y -qq quarn >/dev/null' EXIT
  # The dependencies are the build's own libraries, already installed, so
  # nothing else comes with it.
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 "./$deb" >/dev/null
  skip_man=0
  check ""
  if ((!skip_man)) && command -v man >/dev/null 2>&1; then
    man -w quarn-dispatcher-run
  fi
  apt-get remove -y -qq -o DPkg::Lock::Timeout=120 quarn >/dev/null
  trap - EXIT
  if dpkg-query -W -f='${Status}' quarn 2>/dev/null | grep -q " installed"; then
    echo "package.sh: quarn is still installed" >&2
    exit 1
  fi
else
  echo "== package: dpkg-deb -x into a temporary directory, check" >&2
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  dpkg-deb -x "$deb" "$tmp"
  check "$tmp"
  if command -v man >/dev/null 2>&1; then
    man -M "$tmp/usr/share/man" -w quarn-dispatcher-run
  fi
fi
echo "== package: ok" >&2
