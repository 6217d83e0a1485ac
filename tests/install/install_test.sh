#!/usr/bin/env bash
# What an installation and the packages of a built tree hold.
#   install_test.sh CHECK BUILD_DIR SOURCE_DIR PROJECT_VERSION_PROGRAM [SANITIZER]
# CHECK is one of:
#   install   `cmake --install` puts the programs, the manual pages and the
#             documents where they belong, and nothing else
#   man_lint  every manual page is free of roff warnings (skips without groff)
#   packages  the Debian package and the tarball hold what `cmake --install`
#             installs and carry the programs' version (skips without dpkg-deb)
# Exit 0 passes, 77 skips, anything else fails.
set -euo pipefail

check=$1 build=$2 source=$3 version_program=$4 sanitizer=${5:-}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/drennik-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The files of a tree, relative to it, sorted; directories left out.
files_of() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

# Program names of this project: drennik and its drennik-* tools.
is_product_program() { [[ $1 == drennik || $1 == drennik-* ]]; }

# What an installation must hold, whatever else a later page or program adds.
expected_files() {
  echo bin/drennik
  local page doc
  for page in "$source"/docs/man/*.[0-9]; do
    [ -e "$page" ] || continue
    echo "share/man/man${page##*.}/$(basename "$page")"
  done
  echo share/doc/drennik/README.md
  for doc in "$source"/docs/*.md; do
    echo "share/doc/drennik/$(basename "$doc")"
  done
}

# Checks one installed tree: every expected file is there (documents and
# pages as in the source), the programs are executable, and nothing outside
# the product's places or of the stand-ins, tests and benchmarks is in it.
check_tree() {
  local root=$1 what=$2 f
  while read -r f; do
    [ -e "$root/$f" ] || fail "$what lacks $f"
  done < <(expected_files)
  for f in "$source"/docs/man/*.[0-9]; do
    cmp -s "$f" "$root/share/man/man${f##*.}/$(basename "$f")" ||
      fail "$what: $(basename "$f") differs from docs/man"
  done
  cmp -s "$source/README.md" "$root/share/doc/drennik/README.md" || fail "$what: README.md differs"
  while read -r f; do
    case $f in
      bin/*)
        is_product_program "${f#bin/}" || fail "$what holds $f, which is not a drennik program"
        [ -x "$root/$f" ] || fail "$what: $f is not executable" ;;
      share/man/man[0-9]/*) ;;
      share/doc/drennik/*) ;;
      *) fail "$what holds $f, outside bin, share/man and share/doc/drennik" ;;
    esac
  done < <(files_of "$root")
}

install_into() {
  cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
}

case $check in
  install)
    install_into "$work/root"
    check_tree "$work/root" "the installation"
    # Installing again over the same prefix is what an upgrade does.
    install_into "$work/root"
    check_tree "$work/root" "a second installation"
    ;;

  man_lint)
    command -v groff >/dev/null || skip "groff is not installed (Debian groff-base)"
    shopt -s nullglob
    pages=("$source"/docs/man/*.[0-9])
    [ ${#pages[@]} -gt 0 ] || fail "no manual pages in docs/man"
    bad=0
    for page in "${pages[@]}"; do
      # -ww: every warning; -z: no output but the diagnostics.
      out=$(LC_ALL=C groff -man -ww -z "$page" 2>&1) || true
      if [ -n "$out" ]; then
        echo "$(basename "$page"):" >&2
        echo "$out" >&2
        bad=1
      fi
    done
    [ $bad = 0 ] || fail "roff warnings in the manual pages"
    ;;

  packages)
    command -v cpack >/dev/null || skip "cpack is not installed"
    command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
    version=$("$version_program")
    [ -n "$version" ] || fail "no project version"
    install_into "$work/root"
    files_of "$work/root" >"$work/installed"

    # An ordinary `cpack` builds the whole tree before it installs; here the
    # tree is what the other tests are running from, so its install script
    # is run as it stands and nothing is built. Run so, the Debian generator
    # installs under CPACK_INSTALL_PREFIX, which is given the /usr it
    # otherwise packs under.
    pack() {
      local generator=$1; shift
      (cd "$work" && cpack -G "$generator" --config "$build/CPackConfig.cmake" -B "$work/out" \
          -D CPACK_INSTALL_CMAKE_PROJECTS= -D CPACK_INSTALL_SCRIPTS="$build/cmake_install.cmake" \
          "$@" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log" >&2; fail "cpack -G $generator failed"; }
    }
    pack DEB -D CPACK_INSTALL_PREFIX=/usr
    pack TGZ

    shopt -s nullglob
    debs=("$work"/out/drennik_"$version"_*.deb)
    tars=("$work"/out/drennik-"$version"-*.tar.gz)
    [ ${#debs[@]} = 1 ] || fail "no drennik_${version}_ARCH.deb: $(ls "$work/out")"
    [ ${#tars[@]} = 1 ] || fail "no drennik-${version}-SYSTEM.tar.gz: $(ls "$work/out")"

    field() { dpkg-deb -f "${debs[0]}" "$1"; }
    [ "$(field Package)" = drennik ] || fail "package name $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "package version $(field Version), not $version"
    [ -n "$(field Maintainer)" ] || fail "the package names no maintainer"
    # Nothing beyond the C and C++ run-time libraries (and, in a sanitizer
    # build, the sanitizer's run time, which its programs link).
    depends=$(field Depends)
    [ -n "$depends" ] || fail "the package has no Depends"
    for dep in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
      case $dep in
        libc6|libstdc++6|libgcc-s1|libgcc1) ;;
        libasan*|libubsan*|libtsan*) [ -n "$sanitizer" ] || fail "the package depends on $dep" ;;
        *) fail "the package depends on $dep ($depends)" ;;
      esac
    done

    mkdir "$work/deb"
    dpkg-deb -x "${debs[0]}" "$work/deb"
    [ -d "$work/deb/usr" ] || fail "the Debian package installs outside /usr"
    files_of "$work/deb/usr" >"$work/in-deb"
    diff "$work/installed" "$work/in-deb" >&2 || fail "the Debian package holds other files than the installation"
    check_tree "$work/deb/usr" "the Debian package"

    mkdir "$work/tar"
    tar -xzf "${tars[0]}" -C "$work/tar"
    top=("$work"/tar/*)
    [ ${#top[@]} = 1 ] && [ "$(basename "${top[0]}")" = "$(basename "${tars[0]}" .tar.gz)" ] ||
      fail "the tarball's top folder is not $(basename "${tars[0]}" .tar.gz)"
    files_of "${top[0]}" >"$work/in-tar"
    diff "$work/installed" "$work/in-tar" >&2 || fail "the tarball holds other files than the installation"
    ;;

  *) fail "unknown check $check" ;;
esac
echo "PASS: $check"
