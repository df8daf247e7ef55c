"""What the art generator shares: the themes' colours, the robot table and small SVG helpers."""

import math
import random

# The stage is 1280 x 608 CSS px; every backdrop is drawn in those units and rendered at 1.5 file
# pixels per CSS pixel, the scale of the robots.
STAGE_W, STAGE_H = 1280, 608
SCALE = 1.5
LEAN = 0.2

# Per theme: light core, light middle, soft text, the two bar colours (the page's colour sets), and
# a paint colour for the gate. "winter" and "signal" wear the blue and violet sets.
COLOURS = {
    "blue": ("#6fe6ff", "#2a5cff", "#cdd6ff", "#1f1158", "#11112d"),
    "pink": ("#ffc670", "#ff3f93", "#ffd5e9", "#301257", "#15112d"),
    "green": ("#d8ff6a", "#0bb57f", "#c9f5e6", "#0c284e", "#0d172b"),
    "violet": ("#ff8df2", "#8038ff", "#e2d4ff", "#141150", "#0f112b"),
    "yellow": ("#ffe9a6", "#ffa616", "#fff0cf", "#471741", "#1b1328"),
}
COLOURS["winter"] = COLOURS["blue"]
COLOURS["signal"] = COLOURS["violet"]
THEMES = ["blue", "green", "pink", "signal", "violet", "winter", "yellow"]

# The robot table the page reads (art/bots.js): placement in CSS px from the robot's centre and
# the window's top, the body picture's size and the head rectangle in file pixels, the look sheet.
BOT_K = 1.5
BOTS = {
    "null": (-146.0, 110.0, 610, 885, (129, 14, 169, 214), 6, 17),
    "prism": (-344.67, 88.67, 880, 917, (534, 14, 273, 261), 6, 17),
    "relay": (-345.33, 97.33, 955, 904, (523, 12, 289, 294), 6, 17),
    "ninja": (-166.0, 99.33, 518, 901, (67, 13, 345, 199), 6, 17),
    "apex": (-375.33, 91.33, 951, 913, (530, 13, 180, 189), 6, 17),
    "winter": (-375.33, 91.33, 951, 913, (530, 13, 180, 189), 6, 17),
    "signal": (-146.0, 110.0, 610, 885, (129, 14, 169, 214), 6, 17),
}
FACES = ["null", "prism", "relay", "ninja", "apex"]


def hex_rgb(c):
    c = c.lstrip("#")
    return tuple(int(c[i : i + 2], 16) for i in (0, 2, 4))


def rgb_hex(r, g, b):
    clamp = lambda v: max(0, min(255, int(round(v))))
    return "#%02x%02x%02x" % (clamp(r), clamp(g), clamp(b))


def mix(a, b, t):
    """The colour a fraction t of the way from a to b."""
    ra, ga, ba = hex_rgb(a)
    rb, gb, bb = hex_rgb(b)
    return rgb_hex(ra + (rb - ra) * t, ga + (gb - ga) * t, ba + (bb - ba) * t)


def f(v):
    """A coordinate with at most two decimals, without trailing zeros."""
    s = "%.2f" % v
    return s.rstrip("0").rstrip(".") if "." in s else s


def pts(points):
    return " ".join("%s,%s" % (f(x), f(y)) for x, y in points)


def poly(points, **attrs):
    return "<polygon points='%s'%s/>" % (pts(points), attr_text(attrs))


def path(d, **attrs):
    return "<path d='%s'%s/>" % (d, attr_text(attrs))


def rect(x, y, w, h, **attrs):
    return "<rect x='%s' y='%s' width='%s' height='%s'%s/>" % (f(x), f(y), f(w), f(h), attr_text(attrs))


def circle(x, y, r, **attrs):
    return "<circle cx='%s' cy='%s' r='%s'%s/>" % (f(x), f(y), f(r), attr_text(attrs))


def ellipse(x, y, rx, ry, **attrs):
    return "<ellipse cx='%s' cy='%s' rx='%s' ry='%s'%s/>" % (f(x), f(y), f(rx), f(ry), attr_text(attrs))


def attr_text(attrs):
    out = []
    for k, v in attrs.items():
        if v is None:
            continue
        out.append(" %s='%s'" % (k.rstrip("_").replace("_", "-"), v if isinstance(v, str) else f(v)))
    return "".join(out)


def linear(id_, stops, x1=0, y1=0, x2=0, y2=1, units=None):
    u = " gradientUnits='%s'" % units if units else ""
    s = "".join(
        "<stop offset='%s' stop-color='%s'%s/>"
        % (f(o), c, "" if a == 1 else " stop-opacity='%s'" % f(a))
        for o, c, a in (st if len(st) == 3 else (st[0], st[1], 1) for st in stops)
    )
    return "<linearGradient id='%s' x1='%s' y1='%s' x2='%s' y2='%s'%s>%s</linearGradient>" % (
        id_, f(x1), f(y1), f(x2), f(y2), u, s)


def radial(id_, stops, cx=0.5, cy=0.5, r=0.5, units=None, extra=""):
    u = " gradientUnits='%s'" % units if units else ""
    s = "".join(
        "<stop offset='%s' stop-color='%s'%s/>"
        % (f(o), c, "" if a == 1 else " stop-opacity='%s'" % f(a))
        for o, c, a in (st if len(st) == 3 else (st[0], st[1], 1) for st in stops)
    )
    return "<radialGradient id='%s' cx='%s' cy='%s' r='%s'%s%s>%s</radialGradient>" % (
        id_, f(cx), f(cy), f(r), u, extra, s)


def svg(w, h, body, defs="", view=None):
    vb = view or (0, 0, w, h)
    return (
        "<svg xmlns='http://www.w3.org/2000/svg' width='%s' height='%s' viewBox='%s'>"
        "<defs>%s</defs>%s</svg>\n" % (f(w), f(h), " ".join(f(v) for v in vb), defs, body)
    )


def rng(seed):
    return random.Random(seed)


def rot(x, y, cx, cy, deg):
    a = math.radians(deg)
    dx, dy = x - cx, y - cy
    return cx + dx * math.cos(a) - dy * math.sin(a), cy + dx * math.sin(a) + dy * math.cos(a)
