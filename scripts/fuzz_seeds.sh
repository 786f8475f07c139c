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
mkdir -p "$seeds"/extract "$seeds"/value_input "$seeds"/roundtrip "$seeds"/png_extract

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

# --- png_extract: the graphs above as PNG, the same pixels in the forms other
# encoders give them (filters, stored blocks, small IDATs, palettes,
# ancillary chunks), and files damaged or foreign in one place each, as the
# refused cases of tests/extract_png_test.cpp have them.
"$quarvel" /E "$work/one.png" 90 "$work/a.txt" >/dev/null
"$quarvel" /E "$work/two.png" 150 "$work/a.txt" "$work/b.txt" >/dev/null
"$quarvel" /C "$work/plain.png" 22 "$work/a.txt" "$work/b.txt" >/dev/null
python3 - "$work" "$seeds/png_extract" <<'PYTHON'
import struct, sys, zlib

work, out = sys.argv[1], sys.argv[2]
SIGNATURE = b"\x89PNG\r\n\x1a\n"

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def chunks(png):
    at, found = 8, []
    while at + 12 <= len(png):
        length = struct.unpack(">I", png[at:at + 4])[0]
        found.append((at, length, png[at + 4:at + 8]))
        at += 12 + length
    return found

def pixels_of(png):
    width, height = struct.unpack(">II", png[16:24])
    raw = zlib.decompress(b"".join(png[at + 8:at + 8 + n] for at, n, kind in chunks(png) if kind == b"IDAT"))
    rows, above = [], bytes(width)
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        assert line[0] in (0, 2), "the writer filters with none and up only"
        row = bytes((b + (above[x] if line[0] == 2 else 0)) & 255 for x, b in enumerate(line[1:]))
        rows.append(row)
        above = row
    return width, height, rows

def filtered(kind, row, above, bpp):
    result = bytearray()
    for i, value in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = above[i]
        c = above[i - bpp] if i >= bpp else 0
        if kind == 1: p = a
        elif kind == 2: p = b
        elif kind == 3: p = (a + b) // 2
        elif kind == 4:
            q = a + b - c
            p = a if abs(q - a) <= abs(q - b) and abs(q - a) <= abs(q - c) else b if abs(q - b) <= abs(q - c) else c
        else: p = 0
        result.append((value - p) & 255)
    return bytes(result)

def build(width, height, rows, colour=0, depth=8, palette=None, filters=(0,), level=9, piece=0,
          interlace=0, before=(), after=(), plte=True):
    def samples(row):
        if colour == 2: return bytes(v for g in row for v in (g, g, g))
        if colour == 4: return bytes(v for g in row for v in (g, 255))
        if depth == 16: return bytes(v for g in row for v in (g, g))
        if colour == 3:
            index = [next((i for i, e in enumerate(palette) if e == (g, g, g)), len(palette)) for g in row]
        else:
            index = [g >> (8 - depth) for g in row] if depth < 8 else list(row)
        if depth == 8: return bytes(index)
        per = 8 // depth
        return bytes(sum(v << (8 - depth * (k + 1)) for k, v in enumerate(index[i:i + per]))
                     for i in range(0, len(index), per))
    bpp = {2: 3, 4: 2}.get(colour, 2 if depth == 16 else 1)
    raw, above = b"", None
    for y, row in enumerate(rows):
        line = samples(row)
        above = above or bytes(len(line))
        kind = filters[y % len(filters)]
        raw += bytes([kind]) + filtered(kind, line, above, bpp)
        above = line
    data = zlib.compress(raw, level)
    png = SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    if palette and plte:
        png += chunk(b"PLTE", b"".join(bytes(e) for e in palette))
    png += b"".join(chunk(k, d) for k, d in before)
    step = piece or len(data)
    png += b"".join(chunk(b"IDAT", data[i:i + step]) for i in range(0, len(data), step))
    png += b"".join(chunk(k, d) for k, d in after)
    return png + chunk(b"IEND", b"")

def refit(png, at, new):
    # new bytes at `at`, and the CRC of the chunk that holds them made right
    png = bytearray(png)
    png[at:at + len(new)] = new
    for start, length, kind in chunks(bytes(png)):
        if start + 8 <= at < start + 8 + length:
            png[start + 8 + length:start + 12 + length] = struct.pack(">I", zlib.crc32(png[start + 4:start + 8 + length]))
    return bytes(png)

def save(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)

one = open(f"{work}/one.png", "rb").read()
two = open(f"{work}/two.png", "rb").read()
save("stored-one-series", one)
save("stored-two-series", two)
save("nothing-stored", open(f"{work}/plain.png", "rb").read())

width, height, rows = pixels_of(two)
shades = [(g, g, g) for g in (255, 254, 0, 1, 127, 128)]
save("filters-mixed", build(width, height, rows, filters=(4, 0, 3, 1, 2)))
save("stored-blocks-idat-7", build(width, height, rows, filters=(1,), level=0, piece=7))
save("ancillary-chunks", build(width, height, rows, filters=(2,), before=[(b"gAMA", b"\0\1\x86\xa0"), (b"tEXt", b"a\0b")],
                               after=[(b"tIME", b"\7\xe8\1\2\3\4\5")]))
save("palette-4-bit", build(width, height, rows, colour=3, depth=4, palette=shades, filters=(4,)))
save("palette-8-bit", build(width, height, rows, colour=3, depth=8, palette=shades[::-1], filters=(3,)))
save("palette-1-bit", build(width, 4, [[255] * width] * 4, colour=3, depth=1, palette=[(255,) * 3, (254,) * 3]))

first_idat = next(c for c in chunks(one) if c[2] == b"IDAT")
w1, h1, rows1 = pixels_of(one)
save("cut-inside-signature", one[:5])
save("cut-inside-ihdr", one[:20])
save("cut-inside-idat", one[:first_idat[0] + 8 + first_idat[1] // 2])
flipped = bytearray(one); flipped[first_idat[0] + 18] ^= 1
save("idat-byte-flipped", bytes(flipped))
save("zlib-header-flipped", refit(one, first_idat[0] + 8, bytes([one[first_idat[0] + 8] ^ 1])))
save("deflate-block-type-3", refit(one, first_idat[0] + 10, bytes([one[first_idat[0] + 10] | 6])))
save("rgb", build(w1, h1, rows1, colour=2))
save("gray-alpha", build(w1, h1, rows1, colour=4))
save("gray-16", build(w1, h1, rows1, depth=16))
save("gray-4", build(w1, h1, rows1, depth=4))
save("interlaced", build(w1, h1, rows1, interlace=1))
save("palette-with-colour", build(w1, h1, rows1, colour=3, palette=shades + [(255, 0, 0)]))
save("palette-index-past-end", build(w1, h1, rows1, colour=3, depth=4, palette=shades[2:]))
save("width-1", refit(one, 16, struct.pack(">I", 1)))
save("width-65536", refit(one, 16, struct.pack(">I", 65536)))
save("height-1", refit(one, 20, struct.pack(">I", 1)))
save("height-65536", refit(one, 20, struct.pack(">I", 65536)))
save("compression-1", refit(one, 26, b"\1"))
save("no-idat", one[:first_idat[0]] + one[first_idat[0] + 12 + first_idat[1]:])
save("palette-without-plte", build(w1, h1, rows1, colour=3, palette=shades, plte=False))
pieces = build(w1, h1, rows1, piece=16)
third = [c for c in chunks(pieces) if c[2] == b"IDAT"][2]
save("iend-before-idats-end", pieces[:third[0]] + chunk(b"IEND", b""))
save("unknown-critical-chunk", one[:first_idat[0]] + chunk(b"QUAK", b"") + one[first_idat[0]:])
save("chunk-length-2-31", one[:first_idat[0]] + b"\x80\0\0\0tEXt" + one[first_idat[0]:])
save("filter-5", build(w1, h1, rows1, filters=(5,)))
save("not-a-shade", build(w1, h1, [bytes([2]) + rows1[0][1:]] + rows1[1:]))
save("too-small", build(w1, 70, rows1[:70]))
PYTHON

du -sh "$seeds"
