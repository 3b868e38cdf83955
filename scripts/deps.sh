# Debian packages the build, the tests, the demo and the benchmarks need; sourced by the scripts.
ZELVIK_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-dev libxslt1-dev libssl-dev zlib1g-dev libminizip-dev uuid-dev qt6-base-dev
  python3 xsltproc locales libxml2-utils tinyproxy openssl curl unzip fonts-liberation2
)

zelvik_install_missing() {
  local missing=()
  for p in "${ZELVIK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "installing these packages needs root or sudo, and sudo is not installed:" >&2
      echo "  as root: apt-get install ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
  local p
  for p in "${missing[@]}"; do
    # The tests start tinyproxy themselves, each on a port of its own: the system service the
    # package sets up (port 8888) is stopped and disabled.
    [ "$p" = tinyproxy ] && zelvik_disable_tinyproxy_service "${sudo[@]}"
  done
  return 0
}

zelvik_disable_tinyproxy_service() {
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    "$@" systemctl disable --now tinyproxy.service >/dev/null 2>&1 || true
  elif [ -x /etc/init.d/tinyproxy ]; then
    "$@" /etc/init.d/tinyproxy stop >/dev/null 2>&1 || true
    "$@" update-rc.d tinyproxy disable >/dev/null 2>&1 || true
  fi
}
