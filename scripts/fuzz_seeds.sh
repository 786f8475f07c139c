#!/usr/bin/env bash
# Regenerates the small seed corpora in fuzz/seeds/<harness>/ from a few value
# files and images that the program itself makes. Usage:
#   scripts/fuzz_seeds.sh [path-to-quarvel]   (default: build-fuzz/quarvel)
set -euo pipefail
cd "$(dirname "$0")/.."
quarvel=${1:-build-fuzz/quarvel}
[ -x "$quarvel" ] || { echo "no program at $quarvel: build it first (scripts/fuzz.sh builds build-fuzz)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds=fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/extract "$seeds"/value_input "$seeds"/roundtrip

# --- extract: images as /E, /C and a bare header leave them (named without
# .tga, which the repository ignores outside the test fixtures).
printf '1\n2.5\n-3\n' >"$work/a.txt"
printf '1e-300\n0\n7\n' >"$work/b.txt"
"$quarvel" /E "$work/one.tga" 90 "$work/a.txt" >/dev/null
"$quarvel" /E "$work/two.tga" 150 "$work/a.txt" "$work/b.txt" >/dev/null
"$quarvel" /C "$work/plain.tga" 22 "$work/a.txt" "$work/b.txt" >/dev/null
cp "$work/one.tga" "$seeds/extract/stored-one-series"
cp "$work/two.tga" "$seeds/extract/stored-two-series"
cp "$work/plain.tga" "$seeds/extract/nothing-stored"
head -c 18 "$work/one.tga" >"$seeds/extract/header-only"

# --- value_input: height (2 bytes), flags (bit 0: stored), padding byte,
# then the first file's text, NUL, the second file's text.
vi() { printf "$2" >"$seeds/value_input/$1"; }
vi one-file          '\x64\x00\x01\x00 1\n2\n3\n'
vi two-files         '\x00\x01\x01\x00 1.5 -2e3\n7\n\x000x1p3\n+.25\n-0\n'
vi crlf-ctrl-z-last  '\x40\x00\x00\x001\r\n2\r\n\x1a'
vi ctrl-z-inside     '\x40\x00\x00\x001\n\x1a2\n'
vi word              '\x40\x00\x00\x001\nabc\n'
vi number-then-word  '\x40\x00\x00\x0012abc\n3\n'
vi huge-exponents    '\x40\x00\x00\x001e999\n2\n'
vi span-too-wide     '\x40\x00\x00\x001e308\n-1.7976931348623157e308\n'
vi nan-inf           '\x40\x00\x00\x00nan\n-INFINITY\nNaN(12)\ninf\n'
vi subnormals        '\x40\x00\x00\x004.9406564584124654e-324 0x1p-1074 -0x1.8p+3\n'
vi equal-extremes    '\x40\x00\x00\x002\n2\x002\n'
vi count-mismatch    '\x40\x00\x00\x001\n2\n\x001\n2\n3\n'
vi too-low           '\x02\x00\x01\x00 1\n2\n'
vi utf8-mark         '\x40\x00\x00\x00\xef\xbb\xbf1\r\n2\r\n\x00\xef\xbb\xbf3\n4\n'
vi utf16-le          '\x40\x00\x00\x00\xff\xfe1\x00\n\x002\x00\n\x00'
vi utf16-be-second   '\x40\x00\x00\x001\n2\n\x00\xfe\xff'
# The padding puts the Ctrl-Z on the last byte of the first 16384-byte chunk:
# once as the last byte of the file, once with text after it.
vi chunk-ctrl-z-last '\x40\x00\x00\x051 2\n\x1a'
vi chunk-ctrl-z-mid  '\x40\x00\x00\x041 2\x1a3\n'

# Texts that only start like numbers, consumed as glibc consumes them; a hex
# subnormal just above halfway; a read failure inside "infinity".
vi words-consumed-whole '\x40\x00\x02\x001\ninfinitx\nnab\n3\n'
vi dangling-exponents '\x40\x00\x04\x001e+\n1.5e+\n-0x.\n0x1p\n2\n'
vi nan-parenthesis '\x40\x00\x00\x001\nnan(12)\n'
vi hex-subnormal-above-halfway '\x40\x00\x00\x000xe.aad329238c514p-1027\n1\n'
vi read-failure-inside-infinity '\x06\x00\x02\x0012 infinity\n'
# Words far longer than any number needs: a 1 after 900 zeros, a 1 past the
# 800 digits the reader keeps (above halfway between two doubles), half the
# smallest subnormal written in full (752 digits, halfway: to even), a hex
# halfway followed by zeros and a 1, and a long exponent.
zeros() { printf '%0*d' "$1" 0; }
half_smallest_subnormal=0.$(zeros 323)$(python3 -c 'print(5 ** 1075)')
vi long-zeros-then-one "\x40\x00\x00\x00$(zeros 900)1\n0.$(zeros 900)1\n2\n"
vi long-past-kept-digits "\x40\x00\x00\x009007199254740993$(zeros 900)1e-901\n1\n"
vi long-halfway-in-full "\x40\x00\x00\x00${half_smallest_subnormal}\n${half_smallest_subnormal}1\n-1\n"
vi long-hex-halfway "\x40\x00\x00\x000x1.00000000000008$(zeros 900)1p0\n0x$(zeros 900)1p-1074\n"
vi long-exponent "\x40\x00\x00\x001e-$(zeros 900)330\n1e+$(zeros 900)308\n"

# --- roundtrip: mode byte (bits 0-1 /E /E /C /D, bit 2 two files, bits 3-4
# raw doubles, 16-bit integers / 8, text), height (2 bytes), values.
rt() { printf "$2" >"$seeds/roundtrip/$1"; }
rt text-e-one        '\x10\x58\x00 1\n2.5\n-3\n'
rt text-e-two        '\x14\x94\x00 1\n2.5\n-3\n\x001e-300\n0\n7\n'
rt text-d-two        '\x17\x14\x00 1 2 3 4\x004 3 2 1'
rt text-word         '\x10\x58\x00 1\nx\n'
rt doubles-e-one     '\x00\xfe\x00\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\xe0\xbf\x01\x00\x00\x00\x00\x00\x00\x00'
rt doubles-e-two     '\x04\xfe\x00\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\xf0\x7f\x00\x00\x00\x00\x00\x00\x00\x80\x9a\x99\x99\x99\x99\x99\xb9\x3f'
rt int16-c-two       '\x0e\x40\x00\x08\x00\xf0\xff\x00\x01\x10\x00\x20\x00\x00\x80\xff\x7f\x01\x00\x02\x00'
rt int16-e-many      '\x08\x50\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x09\x00\x0a\x00\x0b\x00\x0c\x00\x0d\x00\x0e\x00\x0f\x00\x10\x00'

du -sh "$seeds"
