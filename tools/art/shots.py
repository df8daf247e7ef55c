#!/usr/bin/env python3
"""Screenshots of the stage in each theme, taken by headless chromium, into build/page-shots.

Usage: tools/art/shots.py [--chromium /usr/bin/chromium]
A look at the pictures as the stage puts them together (city, gate half painted, robot, snow),
with a style sheet of its own for the scene only; the page's own document and styles are not used.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import THEMES  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "build", "page-shots")
# The look of each shot: the robot that belongs to the theme's season, and winter's snow.
LOOK = {"signal": ("signal", False), "winter": ("winter", True), "green": ("relay", False),
        "pink": ("prism", False), "yellow": ("apex", False), "violet": ("ninja", False)}

CSS = """
html, body { margin: 0; background: #0d1120; overflow: hidden; }
#app { position: relative; width: 1280px; height: 608px; overflow: hidden; }
#scene > *, #gate > * { position: absolute; left: 0; top: 0; }
#city, #gate, #bare, #paint { width: 1280px; height: 608px; background-size: 100% 100%; }
#bare { background-image: url(ART/gate_bare.webp); }
.spill { width: 120px; height: 608px; opacity: .4; }
#spill-l { background: linear-gradient(90deg, transparent, #6fe6ff); }
#spill-r { background: linear-gradient(90deg, rgba(8, 12, 46, .75), transparent); }
.edge { height: 608px; }
#edge-l { width: 4px; background: linear-gradient(#fff, rgba(255, 255, 255, .55)); }
#edge-r { width: 3px; background: rgba(255, 255, 255, .5); }
#edge-p { width: 6px; background: #b8f500; box-shadow: 0 0 22px 4px rgba(184, 245, 0, .55); opacity: 0; }
#edge-p.run { opacity: 1; }
#panel { width: 1280px; height: 608px; background: linear-gradient(#fff, #e3e9f1); }
#bot.over { z-index: 2; }
#air { width: 1280px; height: 608px; pointer-events: none; }
""" + "".join(
    "#app[data-theme=%s] #city { background-image: url(ART/city_%s.webp); }\n"
    "#app[data-theme=%s] #paint { background-image: url(ART/gate_%s.webp); }\n" % (t, t, t, t) for t in THEMES)

JS = """
// Chromium's screenshot mode draws no frames before its shot, and an image's decode() waits for
// one; here a loaded picture counts as decoded.
HTMLImageElement.prototype.decode = function () { return Promise.resolve(); };
const [theme, bot, snow] = location.hash.slice(1).split(",");
Stage.set({ theme, bot, snow: snow === "1", paint: 0.62, run: true });
"""

HTML = """<!doctype html><html><head><meta charset="utf-8"><base href="file://%s/ui/">
<link rel="stylesheet" href="file://%s/shots.css"></head><body>
<div id="app" data-motion="off" data-state="ready"><div id="scene">
<div id="city"></div><div id="spill-l" class="spill"></div><div id="spill-r" class="spill"></div>
<div id="gate"><div id="bare"></div><div id="paint"></div></div>
<div id="edge-l" class="edge"></div><div id="edge-r" class="edge"></div><div id="edge-p" class="edge"></div>
<canvas id="bot" width="2" height="2"></canvas><div id="panel"></div><canvas id="air" width="2" height="2"></canvas>
</div></div>
<script src="file://%s/shots-pre.js"></script><script src="art/bots.js"></script><script src="stage.js"></script>
<script src="file://%s/shots.js"></script>
</body></html>
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    pre, run = JS.split("const [theme", 1)
    for name, text in (("shots.css", CSS), ("shots-pre.js", pre), ("shots.js", "const [theme" + run)):
        with open(os.path.join(OUT, name), "w", encoding="utf-8") as out:
            out.write(text.replace("ART/", "file://%s/ui/art/" % ROOT))
    page = os.path.join(OUT, "shots.html")
    with open(page, "w", encoding="utf-8") as out:
        out.write(HTML % (ROOT, OUT, OUT, OUT))
    for theme in THEMES:
        bot, snow = LOOK.get(theme, ("null", False))
        shot = os.path.join(OUT, "stage_%s.png" % theme)
        subprocess.run([args.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--allow-file-access-from-files", "--force-device-scale-factor=1", "--window-size=1280,608",
                        "--timeout=5000", "--screenshot=" + shot,
                        "file://%s#%s,%s,%d" % (page, theme, bot, snow)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        print("shot:", shot)


if __name__ == "__main__":
    main()
