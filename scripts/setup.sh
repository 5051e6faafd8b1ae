#!/usr/bin/env bash
# Installs everything quarn needs to build and test on a Debian 12 machine.
# Idempotent: when all is in place it only checks and returns.
set -euo pipefail

PKGS=(
  build-essential g++ cmake ninja-build ccache git pkg-config clang clang-14
  libboost1.81-dev libnghttp2-dev nghttp2-client libprotobuf-dev protobuf-compiler
  libyaml-dev nlohmann-json3-dev zlib1g-dev libzstd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 dpkg-dev
  liblmdb-dev libsqlite3-dev
  # Real peers the tests drive the system with, and the tools they check its
  # output with.
  curl nghttp2-client nodejs python3-h2 nginx-light prometheus
  golang-go golang-github-google-pprof-dev nftables iproute2 clang-tools-14
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

install_openssl() {
# OpenSSL 3.5 or newer is needed for ML-DSA. Use the system's when it is new
# enough; otherwise fetch Debian 13's static libraries into a private prefix
# with a private apt configuration, leaving the system's apt state untouched.
OPENSSL_PREFIX="${QUARN_OPENSSL_PREFIX:-/opt/quarn-deps/openssl}"
sys_ver=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
if dpkg --compare-versions "${sys_ver:-0}" ge 3.5; then
  echo "setup: using the system OpenSSL ${sys_ver}"
  return 0
fi
if [ -f "$OPENSSL_PREFIX/usr/lib/x86_64-linux-gnu/libcrypto.a" ] && \
   [ -f "$OPENSSL_PREFIX/usr/include/openssl/opensslv.h" ]; then
  return 0
fi

work="${OPENSSL_PREFIX%/*}/apt-trixie"
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/etc" "$OPENSSL_PREFIX"
# Reuse the mirror the machine already uses for Debian.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null \
  | grep -E '^(URIs:|deb )' | grep -v security | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' \
  | awk '{print $1}' | grep -E '^https?://' | head -n1 || true)
if [ -z "$mirror" ]; then
  echo "setup: no Debian mirror found in the apt sources" >&2
  exit 1
fi
cat > "$work/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
SRC
aptopts=(
  -o Dir::Etc::SourceList="$work/etc/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists"
  -o Dir::Cache::Archives="$work/archives"
  -o Dir::State::status=/dev/null
  -o Debug::NoLocking=1
  -o APT::Get::List-Cleanup=0
)
apt-get "${aptopts[@]}" update -qq
(cd "$work/archives" && apt-get -o APT::Sandbox::User=root "${aptopts[@]}" download libssl-dev libssl3t64 >/dev/null)
for deb in "$work"/archives/libssl-dev_*.deb "$work"/archives/libssl3t64_*.deb; do
  dpkg-deb -x "$deb" "$OPENSSL_PREFIX"
done
test -f "$OPENSSL_PREFIX/usr/lib/x86_64-linux-gnu/libcrypto.a"
echo "setup: OpenSSL $(grep -m1 'OPENSSL_FULL_VERSION_STR' "$OPENSSL_PREFIX/usr/include/openssl/opensslv.h" | cut -d'"' -f2) in $OPENSSL_PREFIX"
}
install_openssl

# Google's pprof, built offline from Debian's Go sources, opens the server's
# profiles in the tests.
PPROF="${QUARN_PPROF:-/opt/quarn-deps/bin/pprof}"
if [ ! -x "$PPROF" ]; then
  gopath=$(mktemp -d)
  mkdir -p "${PPROF%/*}"
  GO111MODULE=off GOPATH="$gopath:/usr/share/gocode" GOCACHE="$gopath/cache" \
    go build -o "$PPROF" github.com/google/pprof
  rm -rf "$gopath"
fi
