#!/usr/bin/env bash
# The manual page against the binary: every long flag that --help prints is
# described in the page, and the page describes no flag the binary lacks; the
# page renders without a warning from man/groff.
#
#   manpage_test.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (skipped) when man is not installed.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }

page_source="$src/docs/reachmeter.1.in"
page="$build/packaging/reachmeter.1"
[[ -f "$page" ]] || fail "no $page: build the rm_manpage target"
[[ -f "$build/packaging/reachmeter.1.gz" ]] || fail "no compressed page in $build/packaging"
zcmp -s "$page" "$build/packaging/reachmeter.1.gz" || fail "reachmeter.1.gz is not reachmeter.1"

# Long flags as written: --name, --name.part or --name_part; the --no-NAME
# forms of switches are left out.
long_flags() {
  { grep -oE -- '--[a-z][a-z0-9_.-]*[a-z0-9]' || true; } | { grep -vE -- '^--no(-|$)' || true; } | sort -u
}

# The usage text goes to standard error, after the version line.
help=$("$build/reachmeter" --help 2>&1) || fail "--help failed: $help"
from_help=$(long_flags <<<"$help")
[[ $(wc -l <<<"$from_help") -ge 8 ]] || fail "too few flags in --help: $help"
# roff writes a dash as \- ; the page's flags are read in plain text.
from_page=$(sed 's/\\-/-/g' "$page_source" | long_flags)

missing=$(comm -23 <(echo "$from_help") <(echo "$from_page"))
[[ -z "$missing" ]] || fail "flags printed by --help but not in $page_source: $missing"
extra=$(comm -13 <(echo "$from_help") <(echo "$from_page"))
[[ -z "$extra" ]] || fail "flags in $page_source that --help does not print: $extra"

# The version the binary reports is the page's.
version=$("$build/reachmeter" --version 2>/dev/null | awk '{print $3}')
grep -q "^\.TH REACHMETER 1 .*\"reachmeter $version\"" "$page" || fail "page header lacks version $version"

if ! command -v man >/dev/null; then
  echo "SKIP: man is not installed (flags checked)"
  exit 77
fi
# --warnings makes groff report every problem it sees on standard error.
warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) \
  || fail "man could not render $page: $warnings"
[[ -z "$warnings" ]] || fail "groff warnings for $page: $warnings"
text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -E UTF-8 -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES; do
  grep -qx "$section" <<<"$text" || fail "no $section section in the rendered page"
done
echo "PASS: $(wc -l <<<"$from_help") long flags in both"
