#!/usr/bin/env python3
"""Times vorn, vornu and kova against lz4, zstd, cat and the I/O floor on generated inputs.

Started by bench/run, which builds the programs first. For each input it runs
every command once untimed (warms the page cache, makes each decompressor's
archive, checks every round trip), then BENCH_RUNS timed rounds in which the
commands alternate, the order rotated each round. Each timed run writes a fresh
output file in the work folder (the one holding the inputs); the output is
fsynced after the clock stops so that no run pays for another's writeback.
Wall time and peak RSS (KiB) come from bench/timeit.cpp, which forks the
command, waits for it with wait4 and reads the child's own rusage. The I/O
floor (bench/iofloor.cpp) reads and writes what each program must: the input
twice and the archive once for vorn, the archive once and the restored file
once for vornu. The large inputs (1 GB) run each program with VORN_THREADS=1
and automatic, the peers with all their threads, and the write floor: the
program's output size written into a new file. The start-up case runs each
program on 1000 files of 4 KiB from a shell loop (the loop's own cost, timed
with `true`, is shown). The replace case runs vorn, vornu and lz4 (-f) onto an
output that exists already (the previous run's, fsynced): what replacing costs
each over writing a new file is its median time less the new file's, also per
MB of the file replaced. kova runs on files (-o), as a filter on a redirected
file (kova < f > a) and behind a pipe (cat f | kova > a: the spool; the shell
and cat are in the time), and its archive must be vorn's.
"""
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

KIND_NOTE = {
    "bits": "0 and 1, no line breaks (2 values, width 1)",
    "acgt": "A C G T, no line breaks (4 values, width 2)",
    "dna": "A C G T, lines of 80 (5 values, width 3)",
    "digits": "decimal digits, lines of 60 (11 values, width 4)",
    "lower": "a-z and space, lines of 70 (28 values, width 5)",
    "alnum": "letters and digits, lines of 76 (63 values, width 6)",
    "text": "printable ASCII, lines of 0-119 (96 values, width 7)",
    "random": "random bytes (256 values, width 8)",
    "man": "the machine's manual pages unpacked, repeated (real text)",
}
ALL_KINDS = "bits,acgt,dna,digits,lower,alnum,text,random,man"
# Kinds held to the tighter targets against cat (widths 1-4, random bytes).
NARROW = {"bits", "acgt", "dna", "digits", "random"}
SMALL_FILE = 4096
TIMEIT = None               # the timeit helper, built by bench/run
IOFLOOR = None              # the I/O floor helper
SMALL_BYTES = 1000          # the 1 KB input for the memory check
RSS_LIMIT_KIB = 32 * 1024   # with threads: their chunk buffers, bounded
LARGE_KINDS = "acgt,digits,text,man"  # widths 2, 4, 7 and real text
# Targets on the large inputs: (kind, program, against, limit).
LARGE_TARGETS = [(k, prog, ref, limit) for k in ("acgt", "digits") for prog, ref, limit in (
    ("vorn", "vorn T=1", 0.5), ("vorn", "cat", 0.7), ("vornu", "vornu T=1", 0.6), ("vornu", "cat", 0.8))] + [
    (k, prog, "cat", 0.9) for k in ("text", "man") for prog in ("vorn", "vornu")]


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value.strip() else default


def run_timed(argv, stdout=None, stdin=None, env=None):
    """Runs argv through the timeit helper (stdin the file given or /dev/null,
    stderr /dev/null, stdout the file given or /dev/null; env added to the
    environment). Returns (seconds, peak RSS KiB, exit status)."""
    p = subprocess.run([TIMEIT] + (["-i", stdin] if stdin else []) + [stdout or "-"] + argv,
                       capture_output=True, text=True, env=dict(os.environ, **env) if env else None)
    if p.returncode != 0:
        sys.exit("bench: timeit failed on %s: %s" % (argv, p.stderr.strip()))
    seconds, rss, status = p.stdout.split()
    return float(seconds), int(rss), int(status)


def ours(label):
    """Commands of this project: their failures are faults, not notes."""
    return label.split()[0] in ("vorn", "vornu", "kova") or "kova" in label


def same_files(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def fsync_path(path):
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class Cmd:
    """One benchmarked command: its label, argv, the file it writes, whether
    stdout is that file, and for a decompressor the label of its compressor."""

    def __init__(self, label, argv, out, to_stdout=False, restores=None, archive=None,
                 replaces=False, stdin=None, env=None):
        self.label, self.argv, self.out = label, argv, out
        self.to_stdout, self.restores, self.archive = to_stdout, restores, archive
        self.replaces = replaces  # writes over the output of its previous run
        self.stdin = stdin
        self.env = env
        self.times, self.rss = [], []
        self.failed = None

    def run(self):
        if not self.replaces:
            remove(self.out)
        seconds, rss, status = run_timed(self.argv, self.out if self.to_stdout else None, self.stdin,
                                         self.env)
        fsync_path(self.out)
        if status != 0:
            self.failed = "exit status %d" % status
        return seconds, rss


def lz4_commands(tools, src, o):
    """lz4 -1 and lz4 -d on one input (none without lz4); o(ext) names an output."""
    if "lz4" not in tools:
        return []
    return [Cmd("lz4 -1", [tools["lz4"], "-1", "-q", "-f", src, o(".lz4")], o(".lz4"),
                archive=o(".lz4")),
            Cmd("lz4 -d", [tools["lz4"], "-d", "-q", "-f", o(".lz4"), o(".lz4.out")],
                o(".lz4.out"), restores="lz4 -1")]


def commands(tools, src, work, tag):
    """The commands for one input, compressor before its decompressor."""
    o = lambda ext: os.path.join(work, tag + ext)
    cmds = []
    if "vorn" in tools:
        cmds += [Cmd("vorn", [tools["vorn"], src, o(".vorn")], o(".vorn"), archive=o(".vorn")),
                 Cmd("vornu", [tools["vornu"], o(".vorn"), o(".vornu.out")], o(".vornu.out"),
                     restores="vorn")]
    if "kova" in tools:
        k = tools["kova"]
        cmds += [Cmd("kova", [k, "-q", "-o", o(".kova"), src], o(".kova"), archive=o(".kova")),
                 Cmd("kova -d", [k, "-d", "-q", "-o", o(".kova.out"), o(".kova")], o(".kova.out"),
                     restores="kova"),
                 Cmd("kova <f >a", [k, "-q"], o(".kovaf"), to_stdout=True, archive=o(".kovaf"),
                     stdin=src),
                 Cmd("kova -d <a >f", [k, "-d", "-q"], o(".kovaf.out"), to_stdout=True,
                     restores="kova", stdin=o(".kova")),
                 Cmd("cat f | kova >a", ["/bin/sh", "-c", 'cat "$1" | "$2" -q', "sh", src, k],
                     o(".kovap"), to_stdout=True, archive=o(".kovap")),
                 Cmd("cat a | kova -d >f", ["/bin/sh", "-c", 'cat "$1" | "$2" -d -q', "sh",
                                             o(".kova"), k],
                     o(".kovap.out"), to_stdout=True, restores="kova"),
                 # What the pipe itself costs, for the two rows above.
                 Cmd("cat f | cat", ["/bin/sh", "-c", 'cat "$1" | cat', "sh", src], o(".pipe"),
                     to_stdout=True)]
    cmds += lz4_commands(tools, src, o)
    if "zstd" in tools:
        cmds += [Cmd("zstd -1 -T1", [tools["zstd"], "-1", "-T1", "-q", "-f", src, "-o", o(".zst")],
                     o(".zst"), archive=o(".zst")),
                 Cmd("zstd -d", [tools["zstd"], "-d", "-q", "-f", o(".zst"), "-o", o(".zst.out")],
                     o(".zst.out"), restores="zstd -1 -T1")]
    if "gzip" in tools and os.environ.get("BENCH_GZIP") == "1":
        cmds += [Cmd("gzip -1", [tools["gzip"], "-1", "-c", src], o(".gz"), to_stdout=True,
                     archive=o(".gz")),
                 Cmd("gzip -d", [tools["gzip"], "-d", "-c", o(".gz")], o(".gz.out"),
                     to_stdout=True, restores="gzip -1")]
    # Onto an existing output: the previous run's (the first, untimed run makes it).
    if "vorn" in tools:
        cmds += [Cmd("vorn replace", [tools["vorn"], src, o(".vorn.r")], o(".vorn.r"), replaces=True),
                 Cmd("vornu replace", [tools["vornu"], o(".vorn"), o(".vornu.r")], o(".vornu.r"),
                     restores="vorn", replaces=True)]
    if "lz4" in tools:
        cmds += [Cmd("lz4 -1 replace", [tools["lz4"], "-1", "-q", "-f", src, o(".lz4.r")], o(".lz4.r"),
                     replaces=True),
                 Cmd("lz4 -d replace", [tools["lz4"], "-d", "-q", "-f", o(".lz4"), o(".lz4.r.out")],
                     o(".lz4.r.out"), restores="lz4 -1", replaces=True)]
    cmds.append(Cmd("cat", [tools["cat"], src], o(".copy"), to_stdout=True))
    if "vorn" in tools:
        # Sizes filled in after the untimed round (bench_input).
        cmds.append(Cmd("floor vorn", [IOFLOOR, src, "2", o(".floor"), "0"], o(".floor")))
        cmds.append(Cmd("floor vornu", [IOFLOOR, o(".vorn"), "1", o(".flooru"), "0"], o(".flooru")))
    return cmds


def large_commands(tools, src, work, tag):
    """The commands for one large input: each program on one thread and with
    the automatic count, the peers with all their threads, cat, and the write
    floor of each program's output (sizes filled in after the untimed round)."""
    o = lambda ext: os.path.join(work, tag + ext)
    one, auto = {"VORN_THREADS": "1"}, {"VORN_THREADS": "0"}
    cmds = [Cmd("vorn T=1", [tools["vorn"], src, o(".vorn1")], o(".vorn1"), archive=o(".vorn1"), env=one),
            Cmd("vorn", [tools["vorn"], src, o(".vorn")], o(".vorn"), archive=o(".vorn"), env=auto),
            Cmd("vornu T=1", [tools["vornu"], o(".vorn"), o(".vornu1.out")], o(".vornu1.out"),
                restores="vorn", env=one),
            Cmd("vornu", [tools["vornu"], o(".vorn"), o(".vornu.out")], o(".vornu.out"),
                restores="vorn", env=auto)]
    cmds += lz4_commands(tools, src, o)
    if "zstd" in tools:
        cmds += [Cmd("zstd -1 -T0", [tools["zstd"], "-1", "-T0", "-q", "-f", src, "-o", o(".zst")],
                     o(".zst"), archive=o(".zst")),
                 Cmd("zstd -d -T0", [tools["zstd"], "-d", "-T0", "-q", "-f", o(".zst"), "-o",
                                     o(".zst.out")], o(".zst.out"), restores="zstd -1 -T0")]
    cmds.append(Cmd("cat", [tools["cat"], src], o(".copy"), to_stdout=True))
    cmds.append(Cmd("write floor vorn", [IOFLOOR, src, "0", o(".wfloor"), "0"], o(".wfloor")))
    cmds.append(Cmd("write floor vornu", [IOFLOOR, src, "0", o(".wflooru"), "0"], o(".wflooru")))
    return cmds


def ensure_input(work, kind, nbytes, seed):
    """The input file, made again only when its stamp (generator version, kind,
    size, seed) does not match. Returns (path, sha256)."""
    path = os.path.join(work, "%s-%d-s%d.in" % (kind, nbytes, seed))
    stamp = path + ".stamp"
    want = "gen %d %s %d %d" % (gen.GEN_VERSION, kind, nbytes, seed)
    try:
        with open(stamp) as f:
            have = f.read().split()
        if " ".join(have[:5]) == want and os.path.getsize(path) == nbytes:
            return path, have[5]
    except (OSError, IndexError):
        pass
    digest = gen.write(kind, nbytes, seed, path)
    with open(stamp, "w") as f:
        f.write("%s %s\n" % (want, digest))
    return path, digest


def bench_input(tools, kind, src, nbytes, runs, work, faults, notes, large=False):
    tag = "%s-out" % kind
    cmds = (large_commands if large else commands)(tools, src, work, tag)
    by_label = {c.label: c for c in cmds}
    # Untimed round: warm cache, archives for the decompressors, round trips.
    sizes = {}
    for c in cmds:
        if c.restores and by_label[c.restores].failed:
            c.failed = "its compressor failed"
            continue
        c.run()
        if c.failed:
            msg = "%s on %s: %s; left out" % (c.label, kind, c.failed)
            if ours(c.label):
                faults.append("FAULT: " + msg)
            else:
                notes.append(msg)
            continue
        if c.archive:
            sizes[c.label] = os.path.getsize(c.archive)
            if "kova" in c.label and "vorn" in by_label and not same_files(c.archive, by_label["vorn"].archive):
                faults.append("FAULT: %s's archive is not vorn's (%s)" % (c.label, kind))
        if c.restores and not same_files(src, c.out):
            if ours(c.label):
                faults.append("FAULT: %s output differs from the input (%s)" % (c.label, kind))
            else:
                notes.append("%s on %s: output differs from the input" % (c.label, kind))
    for c in cmds:
        if c.label in ("floor vorn", "write floor vorn") and "vorn" in sizes:
            c.argv[4] = str(sizes["vorn"])
        elif c.label in ("floor vornu", "write floor vornu"):
            c.argv[4] = str(nbytes)
        if c.label == "vorn T=1" and "vorn" in sizes and not same_files(c.out, by_label["vorn"].out):
            faults.append("FAULT: vorn's archive differs between one thread and several (%s)" % kind)
    live = [c for c in cmds if not c.failed]
    for r in range(runs):
        k = r % len(live)
        for c in live[k:] + live[:k]:
            seconds, rss = c.run()
            c.times.append(seconds)
            c.rss.append(rss)
            if c.failed:
                msg = "%s on %s, run %d: %s" % (c.label, kind, r + 1, c.failed)
                (faults if ours(c.label) else notes).append(("FAULT: " if ours(c.label) else "") + msg)
                c.failed = None
            if ours(c.label) and c.restores and not same_files(src, c.out):
                faults.append("FAULT: %s output differs from the input (%s, run %d)"
                              % (c.label, kind, r + 1))
    for c in cmds:
        remove(c.out)
    return cmds, sizes


def small_rss(tools, kind, seed, work, faults):
    """Peak RSS of vorn and vornu on a 1 KB input of this kind (max of 3 runs)."""
    src, _ = ensure_input(work, kind, SMALL_BYTES, seed)
    arc, out = os.path.join(work, kind + "-small.vorn"), os.path.join(work, kind + "-small.out")
    peak = {"vorn": 0, "vornu": 0}
    for _ in range(3):
        for label, argv, path in (("vorn", [tools["vorn"], src, arc], arc),
                                  ("vornu", [tools["vornu"], arc, out], out)):
            remove(path)
            _, rss, status = run_timed(argv)
            if status != 0:
                faults.append("FAULT: %s exit status %d on the 1 KB %s input" % (label, status, kind))
            peak[label] = max(peak[label], rss)
        if not same_files(src, out):
            faults.append("FAULT: vornu output differs from the input (1 KB %s)" % kind)
    remove(arc)
    remove(out)
    return peak


def startup(tools, work, seed, runs, count):
    """Per-file seconds for 4 KiB files run one by one from a shell loop."""
    folder = os.path.join(work, "small-%d" % count)
    src, _ = ensure_input(work, "man", SMALL_FILE * count, seed)
    os.makedirs(folder, exist_ok=True)
    with open(src, "rb") as f:
        data = f.read()
    names = []
    for i in range(count):
        name = os.path.join(folder, "f%04d" % i)
        names.append(name)
        if not os.path.exists(name) or os.path.getsize(name) != SMALL_FILE:
            with open(name, "wb") as g:
                g.write(data[i * SMALL_FILE:(i + 1) * SMALL_FILE])
    loops = {
        "vorn": '"$VORN" "$f" "$f.vorn" >/dev/null',
        "vornu": '"$VORNU" "$f.vorn" "$f.out" >/dev/null',
        "kova": '"$KOVA" -q -f -o "$f.kova" "$f"',
        "kova -d": '"$KOVA" -d -q -f -o "$f.kova.out" "$f.kova"',
        "lz4 -1": '"$LZ4" -1 -q -f "$f" "$f.lz4"',
        "lz4 -d": '"$LZ4" -d -q -f "$f.lz4" "$f.lz4.out"',
        "zstd -1 -T1": '"$ZSTD" -1 -T1 -q -f "$f" -o "$f.zst"',
        "zstd -d": '"$ZSTD" -d -q -f "$f.zst" -o "$f.zst.out"',
        "/bin/true (the loop)": '/bin/true "$f"',
    }
    env = dict(os.environ, VORN=tools["vorn"], VORNU=tools["vornu"], KOVA=tools.get("kova", "false"),
               LZ4=tools.get("lz4", "false"),
               ZSTD=tools.get("zstd", "false"))
    script = os.path.join(folder, "loop.sh")
    times = {k: [] for k in loops if (k.split()[0] in tools or k.startswith("/bin/true"))}
    order = list(times)
    for r in range(runs + 1):
        k = r % len(order)
        for label in order[k:] + order[:k]:
            with open(script, "w") as f:
                f.write('for f in "$@"; do %s; done\n' % loops[label])
            t0 = datetime.datetime.now()
            p = subprocess.run(["/bin/sh", script] + names, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            seconds = (datetime.datetime.now() - t0).total_seconds()
            if r > 0:  # the first round makes the archives and warms the cache
                times[label].append(seconds / count)
            if p.returncode != 0 and r > 0:
                times[label].append(float("nan"))
    return {k: statistics.median(v) for k, v in times.items() if v}


def first_line(argv):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        text = (p.stdout or p.stderr).strip().splitlines()
        return text[0].strip("* ").strip() if text else "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def git_rev(repo):
    try:
        rev = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "--no-optional-locks", "-C", repo, "status",
                                "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (uncommitted changes)" if dirty else "") if rev else "?"
    except OSError:
        return "?"


def put_table_head(put, title, note, columns):
    """A section's title, its note and the head of its table of commands."""
    put("")
    put("## " + title)
    put("")
    put(note)
    put("")
    put("| command | median s | min–max s | MB/s | %s | size | peak RSS MiB |" % " | ".join(columns))
    put("|---|--:|--:|--:|%s--:|--:|" % ("--:|" * len(columns)))


def not_run_row(c, columns):
    return "| %s | — | — | — | %s— | — (%s) |" % (label_cell(c.label), "— | " * columns,
                                                   c.failed or "not run")


def label_cell(text):
    """Text for a table cell: a pipe in a command would end the cell."""
    return text.replace("|", "\\|")


def fmt_ratio(x):
    return "%.2f" % x if x is not None else "—"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    build = os.environ.get("BENCH_BUILD") or os.path.join(repo, "build-bench")
    work = os.path.abspath(os.environ.get("BENCH_DIR") or os.path.join(build, "bench-work"))
    mb = float(os.environ.get("BENCH_MB") or 100)
    runs = env_int("BENCH_RUNS", 5)
    seed = env_int("BENCH_SEED", 1)
    kinds = [k for k in (os.environ.get("BENCH_KINDS") or ALL_KINDS).split(",") if k]
    for k in kinds:
        if k not in gen.KINDS:
            sys.exit("bench: unknown kind %r (kinds: %s)" % (k, ",".join(gen.KINDS)))
    if runs < 1:
        sys.exit("bench: BENCH_RUNS must be at least 1")
    nbytes = int(mb * 1e6)
    os.makedirs(work, exist_ok=True)

    notes, faults = [], []
    tools = {}
    for name, path in (("vorn", "vorn"), ("vornu", "vornu"), ("kova", "kova/kova")):
        path = os.path.join(build, path)
        if not os.access(path, os.X_OK):
            sys.exit("bench: %s not built (run bench/run)" % path)
        tools[name] = path
    global TIMEIT, IOFLOOR
    TIMEIT = os.path.join(build, "bench-timeit")
    IOFLOOR = os.path.join(build, "bench-iofloor")
    for helper in (TIMEIT, IOFLOOR):
        if not os.access(helper, os.X_OK):
            sys.exit("bench: %s not built (run bench/run)" % helper)
    peers = ("lz4", "zstd", "gzip", "cat") if os.environ.get("BENCH_GZIP") == "1" else ("lz4", "zstd", "cat")
    for name in peers:
        path = shutil.which(name)
        if path:
            tools[name] = path
        elif name == "cat":
            sys.exit("bench: cat not found")
        else:
            notes.append("%s not found: its rows are skipped" % name)

    started = datetime.datetime.now()
    load_start = os.getloadavg()
    results = {}
    for kind in kinds:
        print("bench: %s: generating %d bytes" % (kind, nbytes), file=sys.stderr, flush=True)
        src, digest = ensure_input(work, kind, nbytes, seed)
        print("bench: %s: timing, %d runs" % (kind, runs), file=sys.stderr, flush=True)
        cmds, sizes = bench_input(tools, kind, src, nbytes, runs, work, faults, notes)
        small = small_rss(tools, kind, seed, work, faults)
        results[kind] = (digest, cmds, sizes, small)
    large_mb = float(os.environ.get("BENCH_LARGE_MB") or 1000)
    large_kinds = [k for k in (os.environ.get("BENCH_LARGE_KINDS") or LARGE_KINDS).split(",")
                   if k and large_mb > 0]
    large_bytes = int(large_mb * 1e6)
    large = {}
    for kind in large_kinds:
        print("bench: %s: generating %d bytes" % (kind, large_bytes), file=sys.stderr, flush=True)
        src, digest = ensure_input(work, kind, large_bytes, seed)
        print("bench: %s, %g MB: timing, %d runs" % (kind, large_mb, runs), file=sys.stderr, flush=True)
        cmds, sizes = bench_input(tools, kind, src, large_bytes, runs, work, faults, notes, large=True)
        large[kind] = (digest, cmds, sizes)
    small_count = env_int("BENCH_SMALL", 1000)
    per_file = {}
    if small_count > 0:
        print("bench: start-up: %d files of 4 KiB" % small_count, file=sys.stderr, flush=True)
        per_file = startup(tools, work, seed, runs, small_count)
    load_end = os.getloadavg()

    # --- the report ---
    lines = []
    put = lines.append
    put("# vorn benchmark, %s" % started.strftime("%Y-%m-%d %H:%M:%S"))
    put("")
    put("- Machine: %s, %d cores (%d usable), load average %.2f at start, %.2f at end"
        % (cpu_model(), os.cpu_count() or 0, len(os.sched_getaffinity(0)),
           load_start[0], load_end[0]))
    put("- System: %s %s; %s" % (platform.system(), platform.release(), first_line(["c++", "--version"])))
    put("- vorn, vornu, kova: commit %s, release build -O2 -DNDEBUG, no sanitizers (%s)" % (git_rev(repo), build))
    for name in ("lz4", "zstd", "gzip"):
        if name in tools:
            put("- %s: %s" % (name, first_line([tools[name], "--version"])))
    put("- Inputs: %d bytes each (BENCH_MB=%g), seed %d, in %s" % (nbytes, mb, seed, work))
    put("- Median of %d timed runs%s after one untimed run; commands alternate, order rotated each round; "
        "outputs written to fresh files in the inputs' folder, warm cache"
        % (runs, " (fewer than 5: not a comparable result)" if runs < 5 else ""))
    put("- MB/s = input bytes / 10^6 / median seconds (decompressors too: bytes restored). "
        "× lz4: against lz4 -1 for compressors, lz4 -d for decompressors. "
        "Size: archive / input. RSS: peak resident set, max over runs.")
    for kind in kinds:
        digest, cmds, sizes, small = results[kind]
        med = {c.label: statistics.median(c.times) for c in cmds if c.times}
        put_table_head(put, "%s: %s" % (kind, KIND_NOTE[kind]), "sha256 %s…" % digest[:16],
                       ["× lz4", "× cat", "× floor"])
        for c in cmds:
            if not c.times:
                put(not_run_row(c, 3))
                continue
            m = med[c.label]
            ref = "lz4 -d" if c.restores else "lz4 -1"
            vs_lz4 = m / med[ref] if ref in med and c.label != "cat" and not c.label.startswith("floor") else None
            vs_cat = m / med["cat"] if "cat" in med else None
            floor = {"vorn": "floor vorn", "vornu": "floor vornu"}.get(c.label)
            vs_floor = m / med[floor] if floor in med else None
            size = "%.3f" % (sizes[c.label] / nbytes) if c.label in sizes else ("1.000" if c.label == "cat" else "—")
            if c.label.startswith("floor"):
                size = "—"
            put("| %s | %.4f | %.4f–%.4f | %.0f | %s | %s | %s | %s | %.2f |"
                % (label_cell(c.label), m, min(c.times), max(c.times), nbytes / 1e6 / m,
                   fmt_ratio(vs_lz4), fmt_ratio(vs_cat), fmt_ratio(vs_floor), size, max(c.rss) / 1024))

    # Large inputs: threads against one thread, cat, the peers' threads and
    # the write floor of each program's output.
    for kind in large_kinds:
        digest, cmds, sizes = large[kind]
        med = {c.label: statistics.median(c.times) for c in cmds if c.times}
        put_table_head(put, "%s, %g MB: %s" % (kind, large_mb, KIND_NOTE[kind]),
                       "sha256 %s…; vorn and vornu: VORN_THREADS=1, and automatic (0)" % digest[:16],
                       ["× T=1", "× cat", "× write floor"])
        for c in cmds:
            if not c.times:
                put(not_run_row(c, 3))
                continue
            m = med[c.label]
            prog = c.label.split()[0]
            alone = prog + " T=1" if prog in ("vorn", "vornu") and c.label != prog + " T=1" else None
            floor = "write floor " + prog if prog in ("vorn", "vornu") else None
            put("| %s | %.4f | %.4f–%.4f | %.0f | %s | %s | %s | %s | %.2f |" % (
                c.label, m, min(c.times), max(c.times), large_bytes / 1e6 / m,
                fmt_ratio(m / med[alone] if alone in med else None),
                fmt_ratio(m / med["cat"] if "cat" in med else None),
                fmt_ratio(m / med[floor] if floor in med else None),
                "%.3f" % (sizes[c.label] / large_bytes) if c.label in sizes else "—", max(c.rss) / 1024))

    # Memory: vorn and vornu on a 1 KB input against the full-size one.
    put("")
    put("## Peak RSS (KiB): 1 KB input against the %g MB one" % mb)
    put("")
    put("| input | vorn 1 KB | vorn %g MB | vornu 1 KB | vornu %g MB |" % (mb, mb))
    put("|---|--:|--:|--:|--:|")
    rss_rows = {}
    for kind in kinds:
        _, cmds, _, small = results[kind]
        big = {c.label: max(c.rss) for c in cmds if c.rss}
        rss_rows[kind] = (small, big)
        put("| %s | %d | %s | %d | %s |" % (kind, small["vorn"], big.get("vorn", "—"),
                                            small["vornu"], big.get("vornu", "—")))

    # Targets.
    checks = []

    def check(text, ok):
        checks.append("- %s %s" % ("PASS" if ok else "FAIL", text))

    for kind in kinds:
        _, cmds, _, _ = results[kind]
        med = {c.label: statistics.median(c.times) for c in cmds if c.times}
        if "vorn" not in med or "vornu" not in med:
            check("%s: vorn and vornu ran" % kind, False)
            continue
        narrow = kind in NARROW
        for prog, peer, limit in (("vorn", "lz4 -1", 0.5), ("vornu", "lz4 -d", 0.7),
                                  ("vorn", "cat", 1.6 if narrow else 2.0),
                                  ("vornu", "cat", 1.3 if narrow else 1.7)):
            if peer in med:
                r = med[prog] / med[peer]
                check("%s: %s <= %.1f × %s time: %.2f" % (kind, prog, limit, peer, r), r <= limit)
        for prog, peer in (("vorn", "zstd -1 -T1"), ("vornu", "zstd -d")):
            if peer in med:
                r = med[prog] / med[peer]
                check("%s: %s faster than %s: %.2f × its time" % (kind, prog, peer, r), r < 1)
        for prog, peer, limit in (("kova", "vorn", 1.05), ("kova -d", "vornu", 1.05),
                                  ("kova <f >a", "kova", 1.3), ("cat f | kova >a", "kova", 1.3),
                                  ("kova -d <a >f", "kova -d", 1.1), ("cat a | kova -d >f", "kova -d", 1.1)):
            if prog in med and peer in med:
                r = med[prog] / med[peer]
                check("%s: %s <= %.2f × %s time: %.2f" % (kind, prog, limit, peer, r), r <= limit)
    for kind in kinds:
        small, big = rss_rows[kind]
        for prog in ("vorn", "vornu"):
            if prog in big:
                lo, hi = small[prog], big[prog]
                check("%s: %s peak RSS under 32 MiB at 1 KB and %g MB (%d / %d KiB)"
                      % (kind, prog, mb, lo, hi), max(lo, hi) < RSS_LIMIT_KIB)
    for kind, prog, ref, limit in LARGE_TARGETS:
        if kind not in large:
            continue
        med = {c.label: statistics.median(c.times) for c in large[kind][1] if c.times}
        if prog in med and ref in med:
            r = med[prog] / med[ref]
            check("%s, %g MB: %s <= %.1f × %s time: %.2f" % (kind, large_mb, prog, limit, ref, r),
                  r <= limit)
    for kind in large_kinds:
        cmds = large[kind][1]
        med = {c.label: statistics.median(c.times) for c in cmds if c.times}
        rss = {c.label: max(c.rss) for c in cmds if c.rss}
        for prog, zstd in (("vorn", "zstd -1 -T0"), ("vornu", "zstd -d -T0")):
            floor = "write floor " + prog
            if prog in med and floor in med:
                r = med[prog] / med[floor]
                check("%s, %g MB: %s <= 1.3 × the write floor of its output: %.2f"
                      % (kind, large_mb, prog, r), r <= 1.3)
            if prog in med and zstd in med:
                r = med[prog] / med[zstd]
                check("%s, %g MB: %s faster than %s: %.2f × its time" % (kind, large_mb, prog, zstd, r),
                      r < 1)
            if prog in rss and kind in rss_rows and prog in rss_rows[kind][1]:
                # Bounded, not flat: threads start at 64 MiB (128 MiB restored)
                # with their chunk buffers, and add nothing with the size.
                mid, hi = rss_rows[kind][1][prog], rss[prog]
                check("%s: %s peak RSS under 32 MiB at %g MB and %g MB (%d / %d KiB)"
                      % (kind, prog, mb, large_mb, mid, hi), max(mid, hi) < RSS_LIMIT_KIB)
    if per_file:
        put("")
        put("## Start-up: %d files of 4 KiB, one run each from a shell loop" % small_count)
        put("")
        put("| command | ms per file |")
        put("|---|--:|")
        for label, seconds in per_file.items():
            put("| %s | %.3f |" % (label, seconds * 1000))
        for prog, peer in (("vorn", "lz4 -1"), ("vornu", "lz4 -d")):
            if prog in per_file and peer in per_file:
                check("4 KiB files: %s per file <= %s's: %.3f / %.3f ms" % (
                    prog, peer, per_file[prog] * 1000, per_file[peer] * 1000),
                    per_file[prog] <= per_file[peer])
    # Summary: the ratios the targets speak of, one line per input.
    put("")
    put("## Summary (ratios of median times)")
    put("")
    put("| input | vorn × lz4 -1 | vornu × lz4 -d | vorn × zstd -1 | vornu × zstd -d | vorn × cat | vornu × cat | vorn × floor | vornu × floor | kova × vorn | kova -d × vornu | kova <f × kova | cat f \\| kova × kova | kova -d <a × kova -d | cat a \\| kova -d × kova -d |")
    put("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for kind in kinds:
        _, cmds, _, _ = results[kind]
        med = {c.label: statistics.median(c.times) for c in cmds if c.times}
        def ratio(a, b):
            return fmt_ratio(med[a] / med[b]) if a in med and b in med else "—"
        put("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            kind, ratio("vorn", "lz4 -1"), ratio("vornu", "lz4 -d"), ratio("vorn", "zstd -1 -T1"),
            ratio("vornu", "zstd -d"), ratio("vorn", "cat"), ratio("vornu", "cat"),
            ratio("vorn", "floor vorn"), ratio("vornu", "floor vornu"), ratio("kova", "vorn"),
            ratio("kova -d", "vornu"), ratio("kova <f >a", "kova"), ratio("cat f | kova >a", "kova"),
            ratio("kova -d <a >f", "kova -d"), ratio("cat a | kova -d >f", "kova -d")))
    # Replacing an existing output: its cost over a new file, against lz4 -f's.
    # Most of it is freeing the old file's blocks, which grows with that file,
    # so it is also given per MB of the file replaced (a compressor's archive
    # is smaller or larger than lz4's): the target is on that figure.
    put("")
    put("## Replacing an existing output (median s; extra = replace − new; ms/MB: extra per MB replaced)")
    put("")
    put("| input | vorn new | vorn replace | vorn extra | ms/MB | lz4 -1 extra | ms/MB "
        "| vornu new | vornu replace | vornu extra | ms/MB | lz4 -d extra | ms/MB |")
    put("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for kind in kinds:
        _, cmds, sizes, _ = results[kind]
        by_label = {c.label: c for c in cmds}
        med = {c.label: statistics.median(c.times) for c in cmds if c.times}
        extra, per_mb = {}, {}
        for label in ("vorn", "vornu", "lz4 -1", "lz4 -d"):
            if label in med and label + " replace" in med:
                extra[label] = med[label + " replace"] - med[label]
                replaced = nbytes if by_label[label].restores else sizes.get(label, nbytes)
                per_mb[label] = extra[label] * 1000 / (replaced / 1e6)
        cell = lambda x, f="%.4f": f % x if x is not None else "—"
        put("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            kind, cell(med.get("vorn")), cell(med.get("vorn replace")), cell(extra.get("vorn")),
            cell(per_mb.get("vorn"), "%.3f"), cell(extra.get("lz4 -1")), cell(per_mb.get("lz4 -1"), "%.3f"),
            cell(med.get("vornu")), cell(med.get("vornu replace")), cell(extra.get("vornu")),
            cell(per_mb.get("vornu"), "%.3f"), cell(extra.get("lz4 -d")), cell(per_mb.get("lz4 -d"), "%.3f")))
        for prog, peer in (("vorn", "lz4 -1"), ("vornu", "lz4 -d")):
            if prog in per_mb and peer in per_mb:
                # Within 0.01 ms per MB counts as no extra cost at all (noise).
                limit = max(1.1 * per_mb[peer], 0.01)
                check("%s: %s replacing costs over a new file, per MB replaced, <= 1.1 × %s -f's: "
                      "%.3f / %.3f ms" % (kind, prog, peer, per_mb[prog], per_mb[peer]),
                      per_mb[prog] <= limit)
    put("")
    put("## Targets")
    put("")
    lines.extend(checks)
    if faults or notes:
        put("")
        put("## Faults and notes")
        put("")
        lines.extend("- " + x for x in dict.fromkeys(faults + notes))
    report = "\n".join(lines) + "\n"

    # Results go under the build folder: run.md, which bench/tables puts into
    # docs/benchmarks.md, and a timestamped copy.
    results_dir = os.path.join(build, "bench-results")
    os.makedirs(results_dir, exist_ok=True)
    stamped = os.path.join(results_dir, started.strftime("%Y%m%d-%H%M%S") + ".md")
    written = [stamped, os.path.join(results_dir, "run.md")]
    for path in written:
        with open(path, "w") as f:
            f.write(report)
    sys.stdout.write(report)
    print("\nbench: table written to %s" % ", ".join(os.path.relpath(p) for p in written),
          file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
