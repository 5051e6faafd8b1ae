#!/usr/bin/env bash
# Installs what is missing, builds quarn and starts a single-node server on
# a default data folder ($QUARN_DATA, else ~/.local/share/quarn).
#
# The server needs a software HSM key in ZORVA_KMS_HSM_KEY. Without one,
# and before the folder holds a database, a new key is generated and shown
# once: keep it, and export it before the next start, since only that key
# opens the database again.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quarn
quarn=./build/cmd/quarn/quarn
data="${QUARN_DATA:-$HOME/.local/share/quarn}"
if [ -z "${ZORVA_KMS_HSM_KEY:-}" ]; then
  if [ -e "$data/kms.db" ]; then
    echo "Error: $data holds a database: set ZORVA_KMS_HSM_KEY to the key shown at its first start" >&2
    exit 1
  fi
  ZORVA_KMS_HSM_KEY="$("$quarn" --soft-hsm)"
  export ZORVA_KMS_HSM_KEY
  cat <<MSG
Your software HSM key:

   $ZORVA_KMS_HSM_KEY

This is the only time it is shown. Keep it secret and secure!

The HSM protects your KMS cluster as unseal mechanism by decrypting the
internal root encryption key ring.
Please store it at a secure location. For example, your password manager.
Without your HSM key you cannot decrypt any data within your KMS cluster.

Before the next start: export ZORVA_KMS_HSM_KEY='<the key above>'
MSG
fi
exec "$quarn" server "$data"
