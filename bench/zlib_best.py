"""What zlib's best compression (level 9) makes of the filtered rows inside
a PNG: the IDAT stream inflated piece by piece and deflated again, so that
memory stays small whatever the picture's size. Prints the size in bytes of
the PNG it would make (our chunks' overhead is the same few bytes) and the
seconds the deflating took."""
import struct
import sys
import time
import zlib

def main(path):
    inflater = zlib.decompressobj()
    deflater = zlib.compressobj(9)
    out = 0
    spent = 0.0
    with open(path, "rb") as f:
        f.read(8)
        while True:
            head = f.read(8)
            if len(head) < 8:
                break
            length, kind = struct.unpack(">I4s", head)
            data = f.read(length)
            f.read(4)
            if kind != b"IDAT":
                out += 12 + length
                continue
            raw = inflater.decompress(data, 1 << 24)
            while True:
                start = time.perf_counter()
                out += len(deflater.compress(raw))
                spent += time.perf_counter() - start
                if not inflater.unconsumed_tail:
                    break
                raw = inflater.decompress(inflater.unconsumed_tail, 1 << 24)
    start = time.perf_counter()
    out += len(deflater.flush()) + 12
    spent += time.perf_counter() - start
    print(out + 8, "%.3f" % spent)

main(sys.argv[1])
