# Debian packages the build, the tests and the demo need; sourced by the scripts.
ZELVIK_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-dev libxslt1-dev libssl-dev zlib1g-dev libminizip-dev uuid-dev qt6-base-dev
  python3 xsltproc libxml2-utils tinyproxy openssl xvfb xauth fonts-liberation2
)

zelvik_install_missing() {
  local missing=()
  for p in "${ZELVIK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}
