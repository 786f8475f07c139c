"""Runs the corpus with the native binary and with each cross-built one and
reports every way a target's run differs from the native run.

Usage: differential.py WORK_DIR NATIVE_BINARY [TARGET=BINARY ...]
QUARVEL_DIFF_CASES=REGEX runs only the cases whose names it matches.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

REPO = Path(__file__).resolve().parents[2]

EMULATORS = {
    "mingw-w64-x86_64": ["wine"],
    # A real 32-bit process (qemu-i386 hangs at a program's first thread).
    "i686-linux-gnu": ["/usr/i686-linux-gnu/lib/ld-linux.so.2", "--library-path", "/usr/i686-linux-gnu/lib"],
    "aarch64-linux-gnu": ["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"],
    "s390x-linux-gnu": ["qemu-s390x-static", "-L", "/usr/s390x-linux-gnu"],
    "arm-linux-gnueabihf": ["qemu-arm-static", "-L", "/usr/arm-linux-gnueabihf"],
    "riscv64-linux-gnu": ["qemu-riscv64-static", "-L", "/usr/riscv64-linux-gnu"],
    "powerpc-linux-gnu": ["qemu-ppc-static", "-L", "/usr/powerpc-linux-gnu"],
}
WINDOWS = "mingw-w64-x86_64"
TIMEOUT = 600
JOBS = int(os.environ.get("QUARVEL_DIFF_JOBS", "2"))


def write_corpus(cases, root):
    if root.exists():
        shutil.rmtree(root)
    for case in cases:
        d = root / case.name
        d.mkdir(parents=True)
        for name, data in case.files.items():
            (d / name).write_bytes(data)
        for name in case.dirs:
            (d / name).mkdir()
        # How to repeat the case by hand, one command line per line.
        (root / f"{case.name}.steps").write_text(
            "".join(" ".join(repr(a) for a in step) + "\n" for step in case.steps))


def snapshot(directory):
    """Every entry left in a run directory: a directory, or a file's size and digest."""
    entries = {}
    for path in sorted(directory.rglob("*")):
        rel = path.relative_to(directory).as_posix()
        if path.is_dir() and not path.is_symlink():
            entries[rel] = "dir"
        else:
            data = path.read_bytes()
            entries[rel] = (len(data), hashlib.sha256(data).hexdigest())
    return entries


def run_case(prefix, case, corpus_root, run_dir):
    if run_dir.exists():
        shutil.rmtree(run_dir)
    shutil.copytree(corpus_root / case.name, run_dir)
    out_path = run_dir.with_name(run_dir.name + ".stdout")
    err_path = run_dir.with_name(run_dir.name + ".stderr")
    steps = []
    for args in case.steps:
        # Files, not pipes: wine's service processes inherit the descriptors
        # and would hold a pipe open long after the program has ended.
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                status = subprocess.run(prefix + args, cwd=run_dir, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err, timeout=TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                status = "timed out"
        steps.append((status, out_path.read_bytes(), err_path.read_bytes()))
    out_path.unlink()
    err_path.unlink()
    result = (steps, snapshot(run_dir))
    # What each step printed, beside the run directory, for a closer look.
    with open(run_dir.with_name(run_dir.name + ".log"), "wb") as log:
        for args, (status, out, err) in zip(case.steps, steps):
            log.write(f"$ {args!r}\n".encode() + out + f"\n[exit status {status}]\n".encode())
            if err:
                log.write(b"[standard error]\n" + err + b"\n")
    return result


def excerpt(data, at):
    return repr(data[max(0, at - 20):at + 40])


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def compare(case, target, ref, got, ref_dir, got_dir):
    """One line for each way the target's run differs from the native run."""
    diffs = []
    for k, (args, (rs, ro, _), (gs, go, ge)) in enumerate(zip(case.steps, ref[0], got[0]), 1):
        what = f"step {k} ({' '.join(args)})"
        if rs != gs:
            diffs.append(f"{what}: exit status {gs}, native {rs}"
                         + (f"; stderr {ge[:200]!r}" if ge else ""))
        if target == WINDOWS:
            # Standard output stays in text mode there.
            go = go.replace(b"\r\n", b"\n")
        if ro != go:
            at = first_difference(ro, go)
            diffs.append(f"{what}: standard output differs at byte {at}: "
                         f"{excerpt(go, at)}, native {excerpt(ro, at)}")
    ref_files, got_files = ref[1], got[1]
    for name in sorted(set(ref_files) | set(got_files)):
        r, g = ref_files.get(name), got_files.get(name)
        if r == g:
            continue
        if g is None:
            diffs.append(f"{name}: not left by the target")
        elif r is None:
            diffs.append(f"{name}: left by the target only")
        elif r == "dir" or g == "dir":
            diffs.append(f"{name}: a directory on one side only")
        else:
            a, b = (ref_dir / name).read_bytes(), (got_dir / name).read_bytes()
            at = first_difference(a, b)
            diffs.append(f"{name}: differs at byte {at} (size {len(b)}, native {len(a)}): "
                         f"{excerpt(b, at)}, native {excerpt(a, at)}")
    return diffs


def main():
    work = Path(sys.argv[1]).resolve()
    native = [str(Path(sys.argv[2]).resolve())]
    targets = []
    for pair in sys.argv[3:]:
        name, binary = pair.split("=", 1)
        targets.append((name, EMULATORS[name] + [str(Path(binary).resolve())]))

    cases = corpus.all_cases(REPO)
    only = os.environ.get("QUARVEL_DIFF_CASES")
    if only:
        cases = [c for c in cases if re.search(only, c.name)]
    corpus_root = work / "corpus"
    runs = work / "runs"
    write_corpus(cases, corpus_root)
    if runs.exists():
        shutil.rmtree(runs)
    print(f"corpus: {len(cases)} cases in {corpus_root}", flush=True)

    started = time.monotonic()
    with ThreadPoolExecutor(JOBS) as pool:
        refs = dict(zip((c.name for c in cases),
                        pool.map(lambda c: run_case(native, c, corpus_root, runs / "native" / c.name),
                                 cases)))
    for name, (steps, _) in refs.items():
        if any(s == "timed out" for s, _, _ in steps):
            print(f"warning: {name} timed out natively", flush=True)
    print(f"native: {len(cases)} cases in {time.monotonic() - started:.0f} s", flush=True)

    summary = []
    total = 0
    for target, prefix in targets:
        t0 = time.monotonic()

        def one(case):
            d = runs / target / case.name
            got = run_case(prefix, case, corpus_root, d)
            if target == WINDOWS and any(st == 1 and not out and not err for st, out, err in got[0]):
                # Status 1 with nothing printed is wine failing to start the
                # program (every refusal of the program prints its message):
                # seen once in about 1,300 runs. The case is run once more, and
                # a program that really does this differs again.
                print(f"note: {case.name} {target}: wine started nothing, case run again", flush=True)
                got = run_case(prefix, case, corpus_root, d)
            diffs = compare(case, target, refs[case.name], got, runs / "native" / case.name, d)
            if not diffs:
                # Kept only where it differs, for a closer look.
                shutil.rmtree(d)
                d.with_name(d.name + ".log").unlink()
            return case, diffs

        count = 0
        # Two wine processes starting at once sometimes fail: one at a time.
        with ThreadPoolExecutor(1 if target == WINDOWS else JOBS) as pool:
            for case, diffs in pool.map(one, cases):
                for line in diffs:
                    print(f"DIFF {case.name} {target}: {line}", flush=True)
                count += len(diffs)
        total += count
        line = f"{target}: {len(cases)} cases, {count} differences ({time.monotonic() - t0:.0f} s)"
        print(line, flush=True)
        summary.append(line)

    print(f"\ntotal time {time.monotonic() - started:.0f} s; runs that differ are kept in {runs}")
    for line in summary:
        print(line)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
