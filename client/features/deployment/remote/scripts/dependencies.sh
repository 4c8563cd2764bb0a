set -eu
export DEBIAN_FRONTEND=noninteractive
if command -v apt-get >/dev/null 2>&1; then
  apt-get update -y
  apt-get install -y bash curl ca-certificates unzip openssl
elif command -v dnf >/dev/null 2>&1; then
  dnf install -y bash curl ca-certificates unzip openssl
elif command -v yum >/dev/null 2>&1; then
  yum install -y bash curl ca-certificates unzip openssl
else
  echo "Supported package managers: apt-get, dnf, yum"
  exit 20
fi
