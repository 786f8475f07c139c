"""The cases of the differential check, made from fixed seeds.

A case is a set of input files (and perhaps empty directories) and a list of
command lines run one after another in one directory; what the runs print,
their exit statuses and the directory they leave behind are what the targets
must agree on. Nothing here knows the program's answers: the native build is
the reference.
"""

import math
import random
import struct
from dataclasses import dataclass, field
from decimal import Decimal, getcontext
from pathlib import Path

SEED = 20261212


@dataclass
class Case:
    name: str
    steps: list            # command lines, each a list of arguments
    files: dict = field(default_factory=dict)   # name -> bytes
    dirs: list = field(default_factory=list)    # empty directories to make


def lines(values, end="\n"):
    return "".join(f"{v}{end}" for v in values).encode()


def create_then_extract(mode, height, names, image="g.tga", text="g.txt", png=False):
    """A create run; with /E also the /X of its image, which only succeeds
    when the image came out, so a refused /E simply makes /X refuse too.
    With png, the same picture as a PNG too."""
    steps = [[mode, image, str(height), *names]]
    if png:
        steps.append([mode, "g.png", str(height), *names])
    if mode.upper().endswith("E"):
        steps.append(["/X", image, text])
    return steps


def min_height(n, stored):
    """The lowest height with room for the stored values of n columns."""
    bits = 64 * (stored * n + 1)
    return max(2, -(-bits // n))


# --- the examples ------------------------------------------------------------

def example_cases(repo):
    index = (repo / "examples/index.txt").read_bytes()
    vol = (repo / "examples/volatility.txt").read_bytes()
    files = {"index.txt": index, "volatility.txt": vol}
    n = index.count(b"\n")
    out = []
    for series in (1, 2):
        names = ["index.txt", "volatility.txt"][:series]
        heights = [2, 100, 768, 4096]
        for mode in ("/C", "/D", "/E"):
            hs = heights
            if mode == "/E":
                # The capacity boundary: one row short of room, and just enough.
                m = min_height(n, series)
                hs = sorted(set(heights + [m - 1, m]))
            for h in hs:
                out.append(Case(f"ex-{mode[1]}-{series}s-h{h}", create_then_extract(mode, h, names, png=True),
                                dict(files)))
    return out


# --- random graphs -------------------------------------------------------------

def fmt_value(rng, v):
    """The same number in one of the forms people write."""
    style = rng.randrange(4)
    if style == 0:
        return repr(v)
    if style == 1:
        return "%.17g" % v
    if style == 2:
        return "%e" % v
    return "%.3f" % v if abs(v) < 1e15 else "%.6g" % v


def random_series(rng, kind, n):
    if kind == "walk":
        x, out = rng.uniform(-100, 100), []
        for _ in range(n):
            x += rng.gauss(0, 1)
            out.append(x)
        return out
    if kind == "noise":
        return [rng.uniform(-1, 1) for _ in range(n)]
    if kind == "levels":
        levels = [rng.uniform(-50, 50) for _ in range(rng.randint(2, 4))]
        out, v = [], rng.choice(levels)
        for _ in range(n):
            if rng.random() < 0.02:
                v = rng.choice(levels)
            out.append(v)
        return out
    if kind == "huge":
        return [rng.uniform(-1, 1) * 10.0 ** rng.uniform(290, 307) for _ in range(n)]
    if kind == "tiny":
        # Down into the subnormals.
        return [rng.uniform(-1, 1) * 10.0 ** rng.uniform(-320, -300) for _ in range(n)]
    if kind == "negative":
        return [-abs(rng.gauss(1e6, 3e5)) for _ in range(n)]
    raise ValueError(kind)


def random_cases():
    rng = random.Random(SEED)
    kinds = ["walk", "noise", "levels", "huge", "tiny", "negative"]
    widths = [2, 3, 7, 8, 9, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 513,
              1000, 1023, 1024, 1025, 4095, 4096, 4097]
    heights = [2, 3, 7, 8, 9, 63, 64, 65, 100, 129, 255, 256, 600, 768, 1000, 2048, 3001]
    modes = ["/C", "/D", "/E"]
    out = []
    i = 0
    for width in widths:
        for series in (1, 2):
            kind = kinds[i % len(kinds)]
            mode = modes[i % len(modes)]
            height = rng.choice(heights)
            if mode == "/E":
                height = max(height, min_height(width, series))
                if height > 4000:
                    mode = "/C"
            files = {}
            names = []
            for s in range(series):
                name = f"s{s + 1}.txt"
                values = random_series(rng, kind, width)
                files[name] = lines(fmt_value(rng, v) for v in values)
                names.append(name)
            out.append(Case(f"rnd-{i:03d}-{kind}-{mode[1]}-w{width}-h{height}-{series}s",
                            create_then_extract(mode, height, names, png=True), files))
            i += 1
    # Capacity at its edge for random widths: exactly enough and one row short.
    for j in range(6):
        width = rng.choice(widths[3:])
        series = 1 + j % 2
        m = min_height(width, series)
        files = {f"s{s + 1}.txt": lines(repr(v) for v in random_series(rng, "walk", width))
                 for s in range(series)}
        names = list(files)
        for h in (m - 1, m):
            if h < 2:
                continue
            out.append(Case(f"rnd-cap{j}-w{width}-h{h}-{series}s", create_then_extract("/E", h, names, png=True),
                            dict(files)))
    return out


# --- value files ---------------------------------------------------------------

# Text that stands for one value, or fails to: each goes between two plain
# numbers and at the very end of a file without a line end.
VALUE_TOKENS = [
    "0.1", "1e-300", "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400",
    "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e309",
    "2.2250738585072011e-308", "2.2250738585072012e-308", "9007199254740993", "1e23",
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203126",
    "0." + "0" * 350 + "1e300", "123456789012345678901234567890", "0.0078125",
    "-0.0", "-0", "+5", "007", ".5", "5.", "-.5e-1",
    "0x1p3", "0X1P-2", "0x.8p1", "0x1.fffffffffffffp1023", "0x1p-1074", "0x10", "0x", "0xp3",
    "0x1p", "0x1p+", "1e", "1e+", "1e-", ".e5", ".", "-", "+", "--5", "+-5", "1.5.5",
    "inf", "-inf", "INF", "infinity", "Infinity", "infinit", "infx", "nan", "NAN", "-nan",
    "nan(123)", "nanx", "12abc", "abc", "1,5", "1\x1a2",
    # Words longer than any number needs, and halfway points written out in
    # full (2^-1075 has 752 significant digits).
    "0" * 100000 + "1", "1" * 100000, "0." + "0" * 100000 + "1e100005",
    "9007199254740993" + "0" * 900 + "1e-901", "1e-" + "0" * 50000 + "330",
    "0." + "0" * 323 + str(5 ** 1075), "0." + "0" * 323 + str(5 ** 1075) + "1",
    "0x1.00000000000008" + "0" * 1000 + "1p0", "0x" + "0" * 50000 + "1p-1074",
]


def hard_values(rng, n):
    """Numbers whose rounding takes every digit: halfway between two doubles,
    exactly or a digit far after it above or below, and long mantissas."""
    getcontext().prec = 2000
    out = []
    for i in range(n):
        x = struct.unpack("<d", struct.pack("<Q", rng.randrange(0x7FE0000000000000)))[0]
        if i % 4 == 0:
            length = rng.randrange(20, 900)
            digits = str(rng.randrange(1, 10)) + "".join(rng.choice("0123456789") for _ in range(length))
            out.append(f"{digits}e{rng.randrange(-1250, 300 - length)}")
            continue
        half = (Decimal(x) + Decimal(math.nextafter(x, math.inf))) / 2
        text = format(half, "f")
        if "." not in text:
            text += "."
        out.append(text + ["", "0" * rng.randrange(1000) + "1", "0" * rng.randrange(1000) + "0"][i % 3])
    return out


def value_cases():
    out = []
    for k, token in enumerate(VALUE_TOKENS):
        for where, text in (("mid", f"1\n{token}\n2\n"), ("end", f"1\n2\n{token}")):
            out.append(Case(f"val-{k:02d}-{where}", create_then_extract("/E", 100, ["v.txt"]),
                            {"v.txt": text.encode("latin-1")}))

    rng = random.Random(SEED + 1)
    walk = random_series(rng, "walk", 65536)
    walk2 = random_series(rng, "walk", 65535)
    big = lines(repr(v) for v in walk[:65535])
    files = {
        "crlf": b"1.5\r\n-2\r\n3e2\r\n",
        "crlf-noend": b"1.5\r\n-2\r\n3e2",
        "ctrlz-last": b"1\n2\n3\n\x1a",
        "ctrlz-last-crlf": b"1\r\n2\r\n3\r\n\x1a",
        "ctrlz-after-digit": b"1\n2\n3\x1a",
        "ctrlz-mid": b"1\n\x1a\n2\n",
        "ctrlz-twice": b"1\n2\n\x1a\x1a",
        "ctrlz-only": b"\x1a",
        "word": b"1\n2\nhello\n3\n",
        "empty": b"",
        "blank": b" \n\t\r\n",
        "one": b"42\n",
        "two": b"-1\n1\n",
        "equal": b"5\n5\n5\n",
        "span-too-large": b"1.7976931348623157e308\n-1.7976931348623157e308\n",
        "span-largest": b"8.988465674311579e307\n-8.988465674311579e307\n",
        "bom": b"\xef\xbb\xbf1\n2\n",
        "spaces": b"  1\t2   3\n\n\n 4 \v5\f6",
        "nul": b"1\n\x002\n",
    }
    for name, data in files.items():
        out.append(Case(f"val-{name}", create_then_extract("/E", 200, ["v.txt"]), {"v.txt": data}))
    # Second files: one value more or fewer, none, and a value refused there.
    base = b"1\n2\n3\n"
    for name, data in {"more": b"1\n2\n3\n4\n", "fewer": b"1\n2\n", "empty": b"",
                       "nan": b"1\nnan\n3\n", "word": b"1\nx\n3\n"}.items():
        out.append(Case(f"val-second-{name}", create_then_extract("/E", 200, ["a.txt", "b.txt"]),
                        {"a.txt": base, "b.txt": data}))
    # The value count limit.
    out.append(Case("val-65535-E", create_then_extract("/E", 65, ["v.txt"]), {"v.txt": big}))
    out.append(Case("val-65535-E-2s-h128", create_then_extract("/E", 128, ["v.txt", "w.txt"]),
                    {"v.txt": big, "w.txt": lines(repr(v) for v in walk2)}))
    out.append(Case("val-65535-E-2s-h129", create_then_extract("/E", 129, ["v.txt", "w.txt"], png=True),
                    {"v.txt": big, "w.txt": lines(repr(v) for v in walk2)}))
    out.append(Case("val-65535-D-h768", [["/D", "g.tga", "768", "v.txt"], ["/D", "g.png", "768", "v.txt"]],
                    {"v.txt": big}))
    out.append(Case("val-65535-C-h2", [["/C", "g.tga", "2", "v.txt"]], {"v.txt": big}))
    out.append(Case("val-65536-C", [["/C", "g.tga", "100", "v.txt"]],
                    {"v.txt": lines(repr(v) for v in walk)}))
    # Values of every scale whose rounding is hard; a bounded span keeps the
    # run going, so the doubles themselves are compared after extraction.
    hard = hard_values(random.Random(SEED + 2), 400)
    out.append(Case("val-hard-E", create_then_extract("/E", 64 * 2, ["v.txt"]), {"v.txt": lines(hard)}))
    return out


# --- the command line ------------------------------------------------------------

def command_line_cases():
    vals = lines(range(10))
    vals2 = lines(v * v for v in range(10))
    files = {"in.txt": vals, "in2.txt": vals2}
    table = [
        ("none", []),
        ("count-1", ["/C"]),
        ("count-2", ["/C", "o.tga"]),
        ("count-3", ["/C", "o.tga", "100"]),
        ("count-6", ["/C", "o.tga", "100", "in.txt", "in2.txt", "in.txt"]),
        ("count-x-2", ["/X", "in.tga"]),
        ("count-x-4", ["/X", "a", "b", "c"]),
        ("count-e-6", ["/E", "o.tga", "200", "in.txt", "in2.txt", "in.txt"]),
        ("switch-Q", ["/Q", "o.tga", "100", "in.txt"]),
        ("switch-E", ["E", "o.tga", "100", "in.txt"]),
        ("switch-CC", ["/CC", "o.tga", "100", "in.txt"]),
        ("switch-dash", ["-", "o.tga", "100", "in.txt"]),
        ("switch-empty", ["", "o.tga", "100", "in.txt"]),
        ("switch-lower-c", ["-c", "o.tga", "100", "in.txt"]),
        ("switch-lower-d", ["/d", "o.tga", "100", "in.txt", "in2.txt"]),
        ("switch-lower-e", ["-e", "o.tga", "200", "in.txt"]),
        ("output-missing-dir", ["/C", "nodir/o.tga", "100", "in.txt"]),
        ("output-is-input", ["/C", "in.txt", "100", "in.txt"]),
        ("input-missing", ["/C", "o.tga", "100", "missing.txt"]),
        ("input2-missing", ["/C", "o.tga", "100", "in.txt", "missing.txt"]),
        ("input-is-dir", ["/C", "o.tga", "100", "adir"]),
        ("input2-is-dir", ["/C", "o.tga", "100", "in.txt", "adir"]),
        ("insufficient-2s", ["/E", "o.tga", str(min_height(10, 2) - 1), "in.txt", "in2.txt"]),
        ("sufficient-2s", ["/E", "o.tga", str(min_height(10, 2)), "in.txt", "in2.txt"]),
    ]
    for h in ["1", "0", "-5", "65536", "abc", "100px", " 42", "+7", "", "0x10", "2147483648",
              "-2147483649", "99999999999999999999", "2", "65535"]:
        table.append((f"height-{h.strip() or 'empty'}{'-sp' if h.startswith(' ') else ''}",
                      ["/C", "o.tga", h, "in.txt"]))
    out = [Case(f"cli-{name}", [args], dict(files), ["adir"]) for name, args in table]
    out.append(Case("cli-output-exists", [["/C", "o.tga", "100", "in.txt"]],
                    dict(files, **{"o.tga": b"keep me\n"})))
    # Names with spaces and beyond ASCII travel through the command line, the
    # file system and the messages.
    names = {"wert ä.txt": vals, "zweite €.txt": vals2}
    out.append(Case("cli-names-E", create_then_extract("/E", 200, list(names), "bild ø.tga", "aus ñ.txt"),
                    names))
    out.append(Case("cli-names-missing", [["/C", "o.tga", "100", "wert ä.txt", "fehlt ö.txt"]], names))
    out.append(Case("cli-names-exists", [["/C", "zweite €.txt", "100", "wert ä.txt"]], names))
    out.append(Case("cli-output-is-dir", [["/D", "o.tga", "100", "in.txt"]], dict(files), ["o.tga"]))
    return out


# --- images for /X ------------------------------------------------------------------

def header(width, height, image_type=11, depth=8, descriptor=0x20, id_length=0, colour_map=0):
    h = bytearray(18)
    h[0], h[1], h[2] = id_length, colour_map, image_type
    h[12:14] = struct.pack("<H", width)
    h[14:16] = struct.pack("<H", height)
    h[16], h[17] = depth, descriptor
    return bytes(h)


def stream_bits(values):
    """Pixel by pixel, whether it carries a 1 bit: each double's bytes most
    significant first, the bits of a byte least significant first. An int
    stands for a bit pattern (NaNs with a sign or a payload)."""
    for v in values:
        pattern = struct.unpack(">Q", struct.pack(">d", v))[0] if isinstance(v, float) else v
        for j in range(64):
            yield (pattern >> (8 * (7 - j // 8) + j % 8)) & 1


# The plain shade of a pixel and the one that marks a 1 bit.
SHADE_PAIRS = [(255, 254), (0, 1), (127, 128)]


def packets(shades):
    """Run-length packets of a pixel sequence, runs carrying on across doubles."""
    out = bytearray()
    run_shade, run = None, 0
    for s in shades:
        if s == run_shade and run < 128:
            run += 1
            continue
        if run:
            out += bytes([127 + run, run_shade])
        run_shade, run = s, 1
    if run:
        out += bytes([127 + run, run_shade])
    return bytes(out)


def stream_image(width, height, values, mixed=False):
    """An image carrying values (the count first) followed by background."""
    bits = list(stream_bits(values))
    assert len(bits) <= width * height
    shades = []
    for i, b in enumerate(bits):
        pair = SHADE_PAIRS[(i // 37) % 3] if mixed else SHADE_PAIRS[0]
        shades.append(pair[b])
    shades += [255] * (width * height - len(bits))
    return header(width, height) + packets(shades)


def image_cases():
    w, h = 16, 140
    printed = [0.0078125, 0.0234375, 1e300, -1.7976931348623157e308, 4.9e-324, -0.0, 0.1, 5e-7,
               123456789.987654321, 2.5, -2.5e-7, 1e15, 1 / 3, 1e-320, 9007199254740993.0, 42.0]
    second = [float(i) * 0.5 - 3.0 for i in range(w)]
    inf, nan = float("inf"), float("nan")
    specials = [inf, -inf, nan, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFFFFFFFFFFFFFFF,
                0x7FF4000000000000, 1.0] + [0.0] * (w - 8)
    good1 = stream_image(w, h, [1.0] + printed)
    good2 = stream_image(w, h, [2.0] + printed + second, mixed=True)
    one_series_stream = header(w, h) + packets(
        [SHADE_PAIRS[0][b] for b in stream_bits([1.0] + printed)])
    images = {
        "ok-1s": good1,
        "ok-2s-mixed-shades": good2,
        "ok-specials": stream_image(w, h, [1.0] + specials),
        "ok-zeros-long-runs": stream_image(w, h, [1.0] + [0.0] * w),
        "ok-width-2": stream_image(2, 200, [1.0, 3.5, -3.5]),
        "ok-stream-only": one_series_stream,
        "ok-bad-byte-after": one_series_stream + b"\x00\x13",
        "ok-raw-packet-after": one_series_stream + b"\x05abcdef",
        "empty": b"",
        "header-short": header(w, h)[:10],
        "header-only": header(w, h),
        "type-10": header(w, h, image_type=10) + good1[18:],
        "type-3": header(w, h, image_type=3) + good1[18:],
        "depth-16": header(w, h, depth=16) + good1[18:],
        "descriptor-0": header(w, h, descriptor=0) + good1[18:],
        "id-length-1": header(w, h, id_length=1) + good1[18:],
        "colour-map": header(w, h, colour_map=1) + good1[18:],
        "width-0": header(0, h) + good1[18:],
        "height-0": header(w, 0) + good1[18:],
        "height-1": header(w, 1) + good1[18:],
        "width-1": header(1, 2000) + stream_image(1, 2000, [1.0, 5.0])[18:],
        "raw-packet-first": header(w, h) + b"\x00\xff" + good1[18:],
        "raw-packet-mid": good1[:18 + 40] + b"\x03\xff\xff\xff\xff" + good1[18 + 40:],
        "pixel-200": header(w, h) + b"\x80\xc8" + good1[18:],
        "pixel-2": good1[:18 + 41] + b"\x02" + good1[18 + 42:],
        "no-data": header(w, h) + packets([255] * (w * h)),
        "cut-in-stream": good1[:18 + 400],
        "cut-in-packet": good1[:18 + 401],
        "count-3": stream_image(w, h * 4, [3.0] + printed + second),
        "count-1.5": stream_image(w, h, [1.5] + printed),
        "count-minus-1": stream_image(w, h, [-1.0] + printed),
        "count-0.999": stream_image(w, h, [0.999] + printed),
        "count-nan": stream_image(w, h, [nan] + printed),
        "count-inf": stream_image(w, h, [inf] + printed),
        "count-2-second-from-background": stream_image(w, h, [2.0] + printed),
        "value-file": b"1\n2\n3\n",
    }
    out = [Case(f"x-{name}", [["/X", "in.tga", "out.txt"]], {"in.tga": data})
           for name, data in images.items()]
    out += [
        Case("x-output-exists", [["/X", "in.tga", "out.txt"]], {"in.tga": good1, "out.txt": b"old\n"}),
        Case("x-output-is-dir", [["/X", "in.tga", "out.txt"]], {"in.tga": good1}, ["out.txt"]),
        Case("x-output-missing-dir", [["/X", "in.tga", "nodir/out.txt"]], {"in.tga": good1}),
        Case("x-input-missing", [["/X", "in.tga", "out.txt"]]),
        Case("x-input-is-dir", [["/X", "in.tga", "out.txt"]], dirs=["in.tga"]),
        Case("x-lower", [["-x", "in.tga", "out.txt"]], {"in.tga": good2}),
    ]
    # Images made by the program without stored values.
    vals = {"v.txt": lines([3, 1, 4, 1, 5, 9, 2, 6, 5, 3])}
    for mode in ("/C", "/D"):
        out.append(Case(f"x-made-with-{mode[1]}", [[mode, "g.tga", "300", "v.txt"],
                                                   ["/X", "g.tga", "g.txt"]], dict(vals)))
    # The extraction of an /E image twice: the second is refused for its output.
    out.append(Case("x-twice", [["/E", "g.tga", "300", "v.txt"], ["/X", "g.tga", "g.txt"],
                                ["/X", "g.tga", "g.txt"]], dict(vals)))
    return out


def all_cases(repo: Path):
    cases = (example_cases(repo) + random_cases() + value_cases() + command_line_cases()
             + image_cases())
    names = [c.name for c in cases]
    assert len(names) == len(set(names)), "case names must be unique"
    return cases
