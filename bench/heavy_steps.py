#!/usr/bin/python3
"""Times the engine's heavy steps on synthetic 24 MP brackets beside outside
programs doing the same work, and the merge's accuracy against the truth.

The brackets come from a real photograph shipped in a Debian package (the
"EveningGlow" wallpaper of plasma-workspace-wallpapers, 2560 x 1600),
cropped to 3:2, upscaled to 6000 x 4000 and range-expanded into a linear
radiance map (the ground truth). Three exposures 3 EV apart are made from it
through a 2.2 gamma:
  tripod    the three exposures, a textured disc moving across them;
  handheld  the static scene, frames 0 and 2 warped by known perspective
            transforms (kept in handheld/transforms.json).
Each measurement is one process under /usr/bin/time -v (its peak memory);
the engine's steps and OpenCV report the step's own time, the command-line
programs their whole run. The runs are interleaved: every repetition runs
every measurement once, in the same order. The table gives medians.

Steps and their peers:
  fusion   wq_fusion5 "Fusion/Natural"  | enfuse 4.2, OpenCV MergeMertens
  align    rt_align perspective         | align_image_stack (hugin-tools)
  deghost  wq_ghost_detect + wq_hdr_merge + wq_deghost
                                        | luminance-hdr-cli anti-ghosting
  merge    wq_hdr_merge                 | luminance-hdr-cli Debevec,
                                          OpenCV MergeDebevec
Accuracy: RMS error in stops of each merge against the truth after the one
global scale that minimises it, over pixels that some exposure records
(neither clipped in the shortest nor under 2 codes in the longest) outside
the moving disc, on every fourth row and column.

Usage: bench/heavy_steps.py BUILD_DIR [--install] [--reps N]
       [--threads 1,8] [--peer-threads all|1|1,all|none] [--keep DIR]
--install fetches the outside programs and the wallpaper with apt-get (as
root); they are only for this measurement, not project dependencies.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = "/usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg"
W, H = 6000, 4000
TIMES = [1 / 16, 1 / 2, 4]  # relative exposure times, 3 EV apart
EVS = [-4, -1, 2]  # log2 of the times for luminance-hdr-cli
PACKAGES = ["plasma-workspace-wallpapers", "enfuse", "hugin-tools", "luminance-hdr",
            "python3-opencv", "python3-numpy", "time"]


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- brackets

def make_brackets(root):
    import numpy as np
    import cv2
    cv2.setNumThreads(0)
    src = cv2.imread(SOURCE, cv2.IMREAD_COLOR)
    if src is None:
        sys.exit(f"cannot read {SOURCE} (apt-get install plasma-workspace-wallpapers)")
    sh, sw = src.shape[:2]
    cw = sh * 3 // 2
    src = src[:, (sw - cw) // 2:(sw - cw) // 2 + cw]
    big = cv2.resize(src, (W, H), interpolation=cv2.INTER_CUBIC)
    lin = (big.astype(np.float32) / 255.0) ** 2.2
    # Range expansion: bright areas (the sky) brighter, dark ones darker,
    # smoothly, so that the scene spans about 16 stops.
    luma = cv2.GaussianBlur(lin.mean(axis=2), (0, 0), 40)
    luma = luma / max(float(luma.max()), 1e-6)
    gain = np.exp2(8.0 * (np.sqrt(luma) - 0.5)).astype(np.float32)
    radiance = lin * gain[:, :, None] + 1e-5
    # The middle exposure puts the median at about 0.18.
    radiance *= 0.18 / (float(np.median(radiance)) * TIMES[1])
    del lin, big, luma, gain

    # A textured disc that moves: a patch of the scene itself, brightened.
    R = 300
    yy, xx = np.mgrid[-R:R, -R:R]
    disc = (xx * xx + yy * yy) < R * R
    patch = radiance[2600:2600 + 2 * R, 1000:1000 + 2 * R].copy() * 3.0
    centres = [(1500, 1800), (2300, 1850), (3100, 1900)]
    excluded = np.zeros((H, W), bool)
    for cx, cy in centres:
        excluded[cy - R - 40:cy + R + 40, cx - R - 40:cx + R + 40] = True

    def expose(rad, t):
        v = np.clip(rad * t, 0, 1) ** (1 / 2.2)
        return np.rint(v * 255).astype(np.uint8)

    def write_set(d, frames):
        os.makedirs(d, exist_ok=True)
        for k, f in enumerate(frames):
            cv2.imwrite(f"{d}/frame_{k}.ppm", f)
            cv2.imwrite(f"{d}/frame_{k}.tif", f)
            cv2.imwrite(f"{d}/frame_{k}.jpg", f, [cv2.IMWRITE_JPEG_QUALITY, 98])
        with open(f"{d}/times.txt", "w") as out:
            out.write("\n".join(str(t) for t in TIMES) + "\n")

    tripod = []
    for k, (cx, cy) in enumerate(centres):
        rad = radiance.copy()
        view = rad[cy - R:cy + R, cx - R:cx + R]
        view[disc] = patch[disc]
        tripod.append(expose(rad, TIMES[k]))
        del rad
    write_set(f"{root}/tripod", tripod)
    del tripod

    # Hand-held: known perspective transforms of frames 0 and 2 (frame 1 is
    # the reference), about 30 pixels of shift and 0.4 degrees of rotation.
    transforms = []
    frames = []
    for k, (dx, dy, rot, px) in enumerate([(28, -17, 0.4, 2e-6), (0, 0, 0, 0), (-22, 31, -0.3, -1.5e-6)]):
        a = np.deg2rad(rot)
        c, s = np.cos(a), np.sin(a)
        M = np.array([[c, -s, dx], [s, c, dy], [px, 0.5 * px, 1.0]])
        transforms.append(M.tolist())
        warped = cv2.warpPerspective(radiance, M, (W, H), flags=cv2.INTER_LINEAR,
                                     borderMode=cv2.BORDER_REFLECT)
        frames.append(expose(warped, TIMES[k]))
        del warped
    write_set(f"{root}/handheld", frames)
    with open(f"{root}/handheld/transforms.json", "w") as out:
        json.dump({"maps_reference_to_frame": transforms}, out)
    del frames

    # Truth (BGR like OpenCV's reads) and the pixels the accuracy uses.
    sub = (slice(None, None, 4), slice(None, None, 4))
    recorded = (radiance * TIMES[0] < 1.0).all(axis=2) & (radiance * TIMES[2] > (2 / 255) ** 2.2).all(axis=2)
    valid = recorded & ~excluded
    np.save(f"{root}/truth.npy", radiance[sub])
    np.save(f"{root}/valid.npy", valid[sub])
    log(f"brackets: {W} x {H}, truth spans {np.log2(radiance.max() / radiance.min()):.1f} stops, "
        f"{100 * valid.mean():.0f} % of the pixels count for the accuracy")


def rms_stops(root, result_bgr):
    import numpy as np
    truth = np.load(f"{root}/truth.npy")
    valid = np.load(f"{root}/valid.npy")
    res = result_bgr[::4, ::4].astype(np.float64)
    ok = valid & (res > 0).all(axis=2)
    err = np.log2(res[ok]) - np.log2(truth[ok].astype(np.float64))
    err -= err.mean()
    return float(np.sqrt((err * err).mean()))


def read_pfm(path):
    import numpy as np
    with open(path, "rb") as f:
        assert f.readline().strip() == b"PF"
        w, h = map(int, f.readline().split())
        scale = float(f.readline())
        data = np.fromfile(f, dtype="<f4" if scale < 0 else ">f4").reshape(h, w, 3)
    return data[::-1, :, ::-1]  # top row first, BGR


# ---------------------------------------------------------------- OpenCV peer

def opencv_peer(kind, d, threads, out):
    """Runs inside its own process: one OpenCV merge, its process() timed."""
    import numpy as np
    import cv2
    imgs = [cv2.imread(f"{d}/frame_{k}.ppm", cv2.IMREAD_COLOR) for k in range(3)]
    cv2.setNumThreads(threads)
    t0 = time.perf_counter()
    if kind == "mertens":
        res = cv2.createMergeMertens().process(imgs)
    else:
        times = np.array(TIMES, dtype=np.float32)
        resp = np.repeat(((np.arange(256) / 256.0) ** 2.2).astype(np.float32).reshape(256, 1, 1), 3, axis=2)
        resp[0] = resp[1]
        res = cv2.createMergeDebevec().process(imgs, times, resp)
    print(f"seconds={time.perf_counter() - t0:.4f}")
    if out != "-":
        np.save(out, res)


# ---------------------------------------------------------------- runs

def run(cmd, env=None):
    """(step seconds or None, wall seconds, peak MB, stdout)"""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True,
                       env=dict(os.environ, **(env or {})))
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    peak = int(m.group(1)) / 1024 if m else float("nan")
    s = re.search(r"seconds=([0-9.]+)", p.stdout)
    return (float(s.group(1)) if s else None), wall, peak, p.stdout + p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--install", action="store_true")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--peer-threads", default="all",
                    help="1, all, 1,all or none: OpenMP / OpenCV threads of the outside programs")
    ap.add_argument("--keep", default="")
    ap.add_argument("--opencv-peer", nargs=4, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.opencv_peer:
        kind, d, threads, out = a.opencv_peer
        opencv_peer(kind, d, int(threads), out)
        return
    if a.install:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + PACKAGES, check=True)
    tool = os.path.join(a.build, "bench", "bench_heavy_steps")
    if not os.access(tool, os.X_OK):
        sys.exit(f"{tool} not built (ninja -C {a.build} bench_heavy_steps)")
    if a.peer_threads != "none":
        for prog in ("enfuse", "align_image_stack", "luminance-hdr-cli"):
            if not shutil.which(prog):
                sys.exit(f"{prog} not installed (run with --install)")
    threads = [int(t) for t in a.threads.split(",")]
    root = a.keep or tempfile.mkdtemp(prefix="tv-heavy-")
    os.makedirs(root, exist_ok=True)
    started = time.perf_counter()
    try:
        if not os.path.exists(f"{root}/valid.npy"):
            make_brackets(root)
        tri, hh = f"{root}/tripod", f"{root}/handheld"
        me = [sys.executable, os.path.abspath(__file__), a.build, "--opencv-peer"]
        lhdr = ["luminance-hdr-cli", "-v", "-e", ",".join(str(e) for e in EVS), "--hdrModel", "debevec",
                "--hdrWeight", "gaussian", "--hdrResponseCurve", "gamma"]
        jpgs = [f"{tri}/frame_{k}.jpg" for k in range(3)]
        cases = []  # (step, who, threads label, command, env, result file)
        for step, d in (("fusion", tri), ("align", hh), ("deghost", tri), ("merge", tri)):
            for t in threads:
                out = f"{root}/ours_{step}_{t}" + (".pfm" if step in ("merge", "deghost") else ".ppm")
                cases.append((step, "engine", str(t), [tool, step, str(t), d, out], None, out))
        peer_threads = [(t, {"OMP_NUM_THREADS": "1"} if t == "1" else None)
                        for t in a.peer_threads.split(",") if t != "none"]
        for t, env in peer_threads:
            cases.append(("fusion", "enfuse 4.2", t, ["enfuse", "-o", f"{root}/enfuse.tif"] +
                          [f"{tri}/frame_{k}.tif" for k in range(3)], env, None))
            cases.append(("fusion", "OpenCV MergeMertens", t,
                          me + ["mertens", tri, "1" if t == "1" else "0", "-"], None, None))
        if peer_threads:
            cases.append(("align", "align_image_stack", "all", ["align_image_stack", "-a", f"{root}/ais_"] +
                          [f"{hh}/frame_{k}.tif" for k in range(3)], None, None))
        for t, env in peer_threads:
            cases.append(("deghost", "luminance-hdr-cli -t 0.5 (anti-ghosting)", t,
                          lhdr + ["-t", "0.5", "-s", f"{root}/lhdr_ag.hdr"] + jpgs, env, None))
            cases.append(("merge", "luminance-hdr-cli Debevec", t,
                          lhdr + ["-s", f"{root}/lhdr.hdr"] + jpgs, env, f"{root}/lhdr.hdr"))
            cases.append(("merge", "OpenCV MergeDebevec", t,
                          me + ["debevec", tri, "1" if t == "1" else "0", f"{root}/cv_debevec.npy"],
                          None, f"{root}/cv_debevec.npy"))
        results = {i: [] for i in range(len(cases))}
        for rep in range(a.reps):
            for i, (step, who, t, cmd, env, _) in enumerate(cases):
                step_s, wall, peak, text = run(cmd, env)
                if who.startswith("luminance") and "Debevec" in who:
                    m = re.search(r"MergeDebevec = ([0-9.]+) msec", text)
                    if m:
                        step_s = float(m.group(1)) / 1000
                results[i].append((step_s, wall, peak))
                log(f"rep {rep + 1} {step:8s} {who:42s} threads {t:3s} step "
                    f"{'-' if step_s is None else f'{step_s:.2f} s':>8s} wall {wall:6.2f} s peak {peak:6.0f} MB")
        # Accuracy of the merges (last run's files).
        import numpy as np
        import cv2
        acc = {}
        for i, (step, who, t, _, _, out) in enumerate(cases):
            if step != "merge" or not out or (step, who) in acc:
                continue
            if out.endswith(".pfm"):
                img = read_pfm(out)
            elif out.endswith(".npy"):
                img = np.load(out)
            else:
                img = cv2.imread(out, cv2.IMREAD_ANYDEPTH | cv2.IMREAD_COLOR)
            acc[(step, who)] = rms_stops(root, img)

        def med(v):
            v = [x for x in v if x is not None]
            return statistics.median(v) if v else None

        base = {}
        for i, (step, who, t, *_rest) in enumerate(cases):
            if who == "engine" and t == str(max(threads)):
                base[step] = med([r[0] for r in results[i]])
        print()
        print("| step | program | threads | step time (median) | whole process (median) | peak memory | ratio to the engine at "
              f"{max(threads)} threads | merge accuracy (RMS stops) |")
        print("|---|---|---|---|---|---|---|---|")
        for i, (step, who, t, *_rest) in enumerate(cases):
            st = med([r[0] for r in results[i]])
            wall = med([r[1] for r in results[i]])
            peak = max(r[2] for r in results[i])
            mine = st if st is not None else wall
            ratio = mine / base[step] if base.get(step) else float("nan")
            accs = acc.get((step, who))
            print(f"| {step} | {who} | {t} | {'-' if st is None else f'{st:.2f} s'} | {wall:.2f} s | {peak:.0f} MB | "
                  f"{ratio:.1f} | {'' if accs is None else f'{accs:.3f}'} |")
        print(f"\n{a.reps} repetitions, total {time.perf_counter() - started:.0f} s")
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
