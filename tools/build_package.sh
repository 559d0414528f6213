#!/usr/bin/env bash
# Builds the Debian package radprog_<version>_<arch>.deb with Debian's own build flags
# (dpkg-buildflags, all hardening on), installed under /usr.
#   tools/build_package.sh [--install] [BUILD_DIR]
#       (default build-package/; prints the package's path; --install first installs the
#       packages the build and its check need, as root)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --install ]; then
  tools/setup.sh build package
  shift
fi
tools/setup.sh --check build package
build_dir=${1:-build-package}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE) go with the compiler's.
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake --preset package -B "$build_dir" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
rm -f "$build_dir"/radprog_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$build_dir"/radprog_*.deb
