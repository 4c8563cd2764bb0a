set -eu
"$(vesk_xray)" x25519
