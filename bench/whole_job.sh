#!/bin/bash
# Times batchrunner's whole job as a user waits for it: three hand-held
# 24 MP photographs (bench/heavy_steps.py's generator, its "handheld" set,
# JPEG frames with EXIF exposure times 1/16, 1/2 and 4 s, f/8 and ISO 100
# written by exiftool)
# aligned, deghosted, merged, rendered with Zode Zidezivava and saved as a
# JPEG, once without and once with the OpenEXR result (-h exr); beside it
# luminance-hdr-cli doing the same job on the same files, and the bundled
# Venice bracket (three 0.8 MP photographs). Every run is one process under
# /usr/bin/time -v; the runs are interleaved (each repetition runs every case
# once, in the same order) and the table gives medians of wall time and
# processor time, the largest peak memory, and the ratio of wall time to
# ours. The load average is printed before and after.
#
# The stage breakdown then runs the JPEG job again with TONVANTARA_DEBUG=1
# and its report lines stamped as they arrive (standard error, where the
# engine's debug lines and the stage marks also go, and standard output,
# both made line-buffered with stdbuf) and the process's
# processor time
# sampled every 20 ms: each stage (from one report line to the next) gets
# its wall time, processor time and the cores it kept busy on average.
#
# Usage: bench/whole_job.sh <build-dir> [--install] [--reps N] [--peer-reps N]
#        [--keep DIR] [--against BATCHRUNNER]
# --install fetches the outside programs, the wallpaper the generator starts
# from and its Python modules with apt-get (as root); they are for this
# measurement only, not project dependencies. --keep DIR keeps (and reuses)
# the photographs and results there. --peer-reps N runs luminance-hdr-cli in
# the first N repetitions only (it takes a minute or more a run); --reps 0
# gives the stage breakdown alone. --against BATCHRUNNER (another build's
# batchrunner, e.g. main's) runs its JPEG and OpenEXR jobs right after ours in
# every repetition, for an A/B comparison at the same load, and compares
# their results with ours (JPEG bytes; OpenEXR bytes, and pixels through
# exrheader's and ImageMagick's reading when the bytes differ).
set -euo pipefail

usage="usage: whole_job.sh <build-dir> [--install] [--reps N] [--peer-reps N] [--keep DIR] [--against BATCHRUNNER]"
build=${1:?$usage}
shift
install=0 reps=5 peer_reps="" keep="" against=""
while [ $# -gt 0 ]; do
    case "$1" in
        --install) install=1 ;;
        --reps) reps=${2:?$usage}; shift ;;
        --peer-reps) peer_reps=${2:?$usage}; shift ;;
        --keep) keep=${2:?$usage}; shift ;;
        --against) against=${2:?$usage}; shift ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
peer_reps=${peer_reps:-$reps}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
if [ "$install" = 1 ]; then
    apt-get install -y --no-install-recommends plasma-workspace-wallpapers luminance-hdr \
        hugin-tools python3-opencv python3-numpy time libimage-exiftool-perl
fi
runner="$build/bin/batchrunner"
[ -x "$runner" ] || { echo "whole_job.sh: $runner not built (ninja batchrunner)" >&2; exit 1; }
# Debian's interpreter, which has the generator's modules (numpy, OpenCV).
py=${PYTHON:-/usr/bin/python3}
for prog in exiftool /usr/bin/time "$py"; do
    command -v "$prog" >/dev/null || { echo "whole_job.sh: $prog missing (--install)" >&2; exit 1; }
done
have_lhdr=0
command -v luminance-hdr-cli >/dev/null && command -v align_image_stack >/dev/null && have_lhdr=1

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$(cd "$keep" && pwd)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/tv-whole-job.XXXXXX")
    trap 'rm -rf "$work"' EXIT INT TERM
fi

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The photographs: the generator's hand-held set, copied to h0..h2.jpg with
# the exposure times the merge reads.
if [ ! -s "$work/h2.jpg" ]; then
    if [ ! -s "$work/gen/handheld/frame_2.jpg" ]; then
        echo "== making the 24 MP bracket"
        (cd "$top/bench" && "$py" -c \
            'import sys, heavy_steps; heavy_steps.make_brackets(sys.argv[1])' "$work/gen")
    fi
    times=(1/16 1/2 4)
    for k in 0 1 2; do
        cp "$work/gen/handheld/frame_$k.jpg" "$work/h$k.jpg"
        # luminance-hdr-cli works out exposure values only with the aperture
        # and speed beside the time.
        exiftool -q -overwrite_original -ExposureTime="${times[$k]}" -FNumber=8 -ISO=100 \
            "$work/h$k.jpg"
    done
fi
preset="$top/samples/presets/Zode Zidezivava.xmp"
venice=("$top/samples/venice/IMG_4209.jpg" "$top/samples/venice/IMG_4210.jpg"
        "$top/samples/venice/IMG_4211.jpg")
mkdir -p "$work/out"
ours=("$runner" -a1 -g -i3 "$work/h0.jpg" "$work/h1.jpg" "$work/h2.jpg" -x "$preset")

# case name | in how many repetitions | command (one line, words separated
# by tabs)
cases="$work/cases.tsv"
: >"$cases"
add_case() {
    local name=$1 times=$2
    shift 2
    (IFS=$'\t'; echo "$name"$'\t'"$times"$'\t'"$*") >>"$cases"
}
add_case "batchrunner -a1 -g, JPEG" "$reps" "${ours[@]}" -o "$work/out/ours.jpg" -s jpg
add_case "batchrunner -a1 -g, JPEG + -h exr" "$reps" "${ours[@]}" -o "$work/out/ours_exr.jpg" -s jpg -h exr
if [ -n "$against" ]; then
    [ -x "$against" ] || { echo "whole_job.sh: $against is not a program" >&2; exit 1; }
    theirs=("$against" "${ours[@]:1}")
    add_case "against: batchrunner -a1 -g, JPEG" "$reps" "${theirs[@]}" -o "$work/out/against.jpg" -s jpg
    add_case "against: batchrunner -a1 -g, JPEG + -h exr" "$reps" "${theirs[@]}" \
        -o "$work/out/against_exr.jpg" -s jpg -h exr
fi
if [ "$have_lhdr" = 1 ]; then
    add_case "luminance-hdr-cli -a AIS -t 0.5 --tmo reinhard05" "$peer_reps" luminance-hdr-cli -a AIS -t 0.5 \
        --tmo reinhard05 -q 95 -o "$work/out/lhdr.jpg" "$work/h0.jpg" "$work/h1.jpg" "$work/h2.jpg"
else
    echo "== luminance-hdr-cli or align_image_stack not installed (--install): left out"
fi
add_case "batchrunner -a1 -g, JPEG, Venice 0.8 MP" "$reps" "$runner" -a1 -g -i3 "${venice[@]}" \
    -x "$preset" -o "$work/out/venice.jpg" -s jpg

"$py" - "$cases" "$reps" "$work" <<'EOF'
import os, re, statistics, subprocess, sys, time

cases_file, reps, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cases = []
for line in open(cases_file):
    name, times, *cmd = line.rstrip("\n").split("\t")
    cases.append((name, int(times), cmd))


def clock(s):
    # h:mm:ss or m:ss.ss
    parts = [float(p) for p in s.split(":")]
    t = 0.0
    for p in parts:
        t = t * 60 + p
    return t


results = {name: [] for name, _, _ in cases}
for rep in range(reps):
    for name, times, cmd in cases:
        if rep >= times:
            continue
        p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True,
                           cwd=work)
        err = p.stderr
        if p.returncode != 0:
            sys.exit(f"{name} failed ({p.returncode}):\n{p.stdout[-2000:]}\n{err[-2000:]}")
        wall = clock(re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err).group(1))
        cpu = (float(re.search(r"User time \(seconds\): (\S+)", err).group(1)) +
               float(re.search(r"System time \(seconds\): (\S+)", err).group(1)))
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1)) / 1024
        results[name].append((wall, cpu, peak))
        print(f"rep {rep + 1} {name:50s} wall {wall:6.2f} s  processor {cpu:6.2f} s  "
              f"peak {peak:6.0f} MB", flush=True)

if reps == 0:
    sys.exit(0)
ours = statistics.median(r[0] for r in results[cases[0][0]])
print()
print("| job | runs | wall (median) | processor time (median) | cores busy "
      "| peak memory (largest) | wall / ours (JPEG) |")
print("|---|---|---|---|---|---|---|")
for name, _, _ in cases:
    if not results[name]:
        continue
    wall = statistics.median(r[0] for r in results[name])
    cpu = statistics.median(r[1] for r in results[name])
    peak = max(r[2] for r in results[name])
    print(f"| {name} | {len(results[name])} | {wall:.2f} s | {cpu:.2f} s | {cpu / wall:.1f} | {peak:.0f} MB "
          f"| {wall / ours:.2f} |")
print(f"\n{reps} repetitions")
EOF

echo
echo "== results (the same files must give the same hashes from run to run)"
(cd "$work/out" && sha256sum ours.jpg ours_exr.jpg ours_exr*.exr venice.jpg 2>/dev/null || true)
if [ -n "$against" ]; then
    (cd "$work/out" && sha256sum against.jpg against_exr.jpg against_exr*.exr 2>/dev/null || true)
    same() { cmp -s "$work/out/$1" "$work/out/$2" && echo "same bytes" || echo "DIFFERENT"; }
    echo "JPEG against ours: $(same ours.jpg against.jpg); with -h exr: $(same ours_exr.jpg against_exr.jpg)"
    ours_exr=$(ls "$work/out"/ours_exr*.exr | head -1)
    their_exr=$(ls "$work/out"/against_exr*.exr | head -1)
    if cmp -s "$ours_exr" "$their_exr"; then
        echo "OpenEXR against ours: same bytes"
    else
        # Decoded pixels: ImageMagick's reading of both files, compared
        # exactly (AE counts differing pixels).
        ae=$(compare -metric AE "$ours_exr" "$their_exr" null: 2>&1 || true)
        echo "OpenEXR against ours: other bytes, $ae differing pixels"
    fi
fi

echo
echo "== stage breakdown of one run of the JPEG job (stages end at the next report line)"
"$py" - "$work" "${ours[@]}" -o "$work/out/stages.jpg" -s jpg <<'EOF'
import os, subprocess, sys, threading, time

work, cmd = sys.argv[1], sys.argv[2:]
tick = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    # utime + stime of the process and of its children already reaped
    # (the exiftool runs).
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / tick


t0 = time.perf_counter()
# TONVANTARA_DEBUG=1 adds the engine's lines and the stage marks (photographs
# loaded, alignment's end, ghosts detected, set merged, result written).
p = subprocess.Popen(["stdbuf", "-oL", "-eL"] + cmd, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT, text=True, cwd=work,
                     env=dict(os.environ, TONVANTARA_DEBUG="1"))
marks = [(0.0, "(start: process, settings, preset)")]
samples = []  # (time, processor seconds)


def read_lines():
    for line in p.stdout:
        marks.append((time.perf_counter() - t0, line.strip()))


reader = threading.Thread(target=read_lines)
reader.start()
while p.poll() is None:
    c = cpu_of(p.pid)
    if c is not None:
        samples.append((time.perf_counter() - t0, c))
    time.sleep(0.02)
reader.join()
end = time.perf_counter() - t0
total_cpu = samples[-1][1] if samples else 0.0
marks.append((end, "(end)"))


def cpu_at(t):
    best = 0.0
    for ts, c in samples:
        if ts > t:
            break
        best = c
    return best


print("| from (s) | stage (report line that opens it) | wall | processor | cores busy |")
print("|---|---|---|---|---|")
for (a, text), (b, _) in zip(marks, marks[1:]):
    wall = b - a
    if wall < 0.02:
        continue
    cpu = cpu_at(b) - cpu_at(a)
    print(f"| {a:.2f} | {text[:90]} | {wall:.2f} s | {cpu:.2f} s | {cpu / wall:.1f} |")
print(f"\nwhole run {end:.2f} s wall, {total_cpu:.2f} s processor (sampled until the last tick)")
sys.exit(p.returncode)
EOF

echo
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
