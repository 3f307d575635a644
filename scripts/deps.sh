#!/usr/bin/env bash
# Installs what the build, the client and the tests need on Debian 12, quietly,
# and only when something is missing. Sourced by scripts/run and scripts/test.
set -euo pipefail

PARVEL_APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libcurl4-openssl-dev curl
  libwebkit2gtk-4.1-dev webkit2gtk-driver libcups2-dev cups cups-daemon cups-client
  nlohmann-json3-dev rapidjson-dev
  nodejs npm chromium poppler-utils python3 locales
  xvfb xauth imagemagick fonts-dejavu-core xdotool
  dpkg-dev desktop-file-utils systemd
)

parvel_missing_packages() {
  local p missing=()
  for p in "${PARVEL_APT_PACKAGES[@]}"; do
    # A nodejs build that bundles npm conflicts with Debian's npm package.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

parvel_install_deps() {
  local missing
  missing=$(parvel_missing_packages)
  if [ -n "$missing" ]; then
    echo "==> Installing: $missing"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
  # Page tests drive Debian's chromium through playwright-core, pinned by the lock file.
  if [ -f "$PARVEL_ROOT/devservice/package-lock.json" ] && [ ! -d "$PARVEL_ROOT/devservice/node_modules" ]; then
    echo "==> Installing page-test packages (npm ci)"
    (cd "$PARVEL_ROOT/devservice" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# parvel_build <build-dir> [cmake args...]: configure once, then build everything.
parvel_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$PARVEL_ROOT" -B "$dir" -G Ninja "$@"
  fi
  cmake --build "$dir"
}
