set -eu
if [ "$(id -u)" != 0 ]; then echo "SSH account must have root privileges"; exit 10; fi
if [ "$(uname -s)" != Linux ]; then echo "A Linux server is required"; exit 11; fi
if ! command -v systemctl >/dev/null 2>&1; then echo "A systemd Linux server is required"; exit 12; fi
if [ ! -d /run/systemd/system ]; then echo "systemd is not running"; exit 13; fi
uname -sm
