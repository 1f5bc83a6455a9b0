#!/usr/bin/env bash
# Installs the optimised build into a scratch prefix and makes its Debian package, and checks that
# both hold the program, its manual page, its bash completion and its licence.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc 2> /dev/null || echo 2)" --target redfinch
version=$(sed -n 's/^project(redfinch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d)
trap 'rm -rf "${scratch}"' EXIT
passed=0
failed=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@" > /dev/null 2>&1; then
    passed=$((passed + 1))
  else
    echo "install: FAILED: ${what}"
    failed=$((failed + 1))
  fi
}

echo "== cmake --install =="
prefix="${scratch}/prefix"
cmake --install build/release --prefix "${prefix}" > /dev/null
files=(bin/redfinch share/man/man1/redfinch.1 share/bash-completion/completions/redfinch
       share/doc/redfinch/LICENSE)
for file in "${files[@]}"; do
  check "${file} installed" test -s "${prefix}/${file}"
done
check "the installed program runs" \
  test "$("${prefix}/bin/redfinch" --version)" = "redfinch ${version}"
check "the completion script loads" \
  bash -c "source '${prefix}/share/bash-completion/completions/redfinch' && complete -p redfinch"
if command -v groff > /dev/null; then
  check "the manual page sets without warnings" \
    test -z "$(groff -man -Tutf8 -ww "${prefix}/share/man/man1/redfinch.1" 2>&1 > /dev/null)"
fi

echo "== cpack -G DEB =="
(cd build/release && cpack -G DEB -B "${scratch}/package") > /dev/null
package=("${scratch}"/package/redfinch_"${version}"_*.deb)
check "the package is made" test -f "${package[0]}"
contents=$(dpkg-deb -c "${package[0]}")
for file in "${files[@]}"; do
  check "${file} packaged" grep -q " \./usr/${file}\$" <<< "${contents}"
done
check "the package names itself and its version" \
  test "$(dpkg-deb -f "${package[0]}" Package Version | tr '\n' ' ')" \
  = "Package: redfinch Version: ${version} "
if command -v dpkg-shlibdeps > /dev/null; then
  check "the package depends on the C library" \
    grep -q libc6 <<< "$(dpkg-deb -f "${package[0]}" Depends)"
fi
echo "install: ${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
