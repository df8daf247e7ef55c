#!/usr/bin/env python3
"""Writes the page's pictures into ui/art: SVG drawn here, rendered by rsvg-convert, packed by cwebp.

Usage: tools/art/make.py [--only NAME_PREFIX] [--keep DIR]
Every picture is drawn from code with fixed seeds, so a run gives the same files again.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import backdrops  # noqa: E402
import logo  # noqa: E402
import news  # noqa: E402
import robots  # noqa: E402
from common import BOT_K, BOTS, FACES, SCALE, STAGE_H, STAGE_W, THEMES  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "ui", "art")
QUALITY = 88


def render(svg_text, name, w, h, alpha, work):
    """Renders one SVG to art/<name>.webp at w x h, with or without an alpha channel."""
    src = os.path.join(work, name + ".svg")
    png = os.path.join(work, name + ".png")
    with open(src, "w", encoding="utf-8") as out:
        out.write(svg_text)
    cmd = ["rsvg-convert", "-w", str(w), "-h", str(h)]
    if not alpha:
        cmd += ["-b", "#0d1120"]  # the page's ink under anything left clear
    subprocess.run(cmd + ["-o", png, src], check=True)
    cwebp = ["cwebp", "-quiet", "-q", str(QUALITY), "-m", "6", "-sharp_yuv"]
    if alpha:
        cwebp += ["-alpha_q", "100", "-exact"]
    else:
        cwebp += ["-noalpha"]
    subprocess.run(cwebp + [png, "-o", os.path.join(OUT, name + ".webp")], check=True)


def num(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


def bots_js():
    lines = [
        "// The robot table of the stage, written by tools/art/make.py with the robot pictures.",
        "var QX_BOT_K = %s;" % BOT_K,
        "var QX_BOTS = {",
    ]
    for name, (x, y, w, h, head, cols, looks) in BOTS.items():
        lines.append(
            '  "%s": { "x": %s, "y": %s, "w": %d, "h": %d, "head": [%s], "cols": %d, "looks": %d },'
            % (name, num(x), num(y), w, h,
               ", ".join(str(v) for v in head), cols, looks)
        )
    lines[-1] = lines[-1].rstrip(",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="", help="make only the files whose name starts with this")
    ap.add_argument("--keep", help="keep the SVG and PNG files in this folder")
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    work = args.keep or tempfile.mkdtemp(prefix="art-")
    os.makedirs(work, exist_ok=True)
    bw, bh = int(STAGE_W * SCALE), int(STAGE_H * SCALE)

    jobs = []
    for theme in THEMES:
        jobs.append(("city_" + theme, lambda t=theme: backdrops.city(t), bw, bh, False))
        jobs.append(("gate_" + theme, lambda t=theme: backdrops.gate(t), bw, bh, False))
    jobs.append(("gate_bare", lambda: backdrops.gate(None), bw, bh, False))
    for name, (x, y, w, h, head, cols, looks) in BOTS.items():
        jobs.append(("bot_" + name, lambda n=name: robots.body(n), w, h, True))
        rows = (looks + cols - 1) // cols
        jobs.append(("bot_%s_look" % name, lambda n=name: robots.look_sheet(n), cols * head[2], rows * head[3], True))
    for name in FACES:
        jobs.append(("face_" + name, lambda n=name: robots.face(n), 128, 128, True))
    for name in news.NEWS:
        jobs.append(("news_" + name, lambda n=name: news.picture(n), 960, 600, False))

    for name, draw, w, h, alpha in jobs:
        if name.startswith(args.only):
            render(draw(), name, w, h, alpha, work)
            print("art:", name)
    if "logo".startswith(args.only) or not args.only:
        with open(os.path.join(OUT, "logo.svg"), "w", encoding="utf-8") as out:
            out.write(logo.logo())
    with open(os.path.join(OUT, "bots.js"), "w", encoding="utf-8") as out:
        out.write(bots_js())
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
