"""The demo's news pictures: the robots in front of a city, with an emblem of the story."""

import backdrops
import robots
from common import BOTS, COLOURS, circle, f, linear, mix, poly, rect, svg

# name: (theme, robots as (name, centre x, foot y, scale, turn), emblem)
NEWS = {
    "squad": ("blue", [("prism", 250, 640, 0.5, 0.5), ("relay", 730, 640, 0.5, -0.5), ("null", 480, 660, 0.62, 0.0)], "stripes"),
    "signal": ("signal", [("signal", 560, 680, 0.66, -0.35)], "rings"),
    "royale": ("yellow", [("apex", 430, 690, 0.6, 0.3)], "crown"),
    "medic": ("green", [("relay", 430, 680, 0.6, 0.3)], "cross"),
    "winter": ("winter", [("winter", 470, 690, 0.62, 0.25)], "flakes"),
}


def emblem(kind, c0, c1):
    out = []
    if kind == "stripes":
        for k in range(4):
            x = 40 + k * 30
            out.append(poly([(x, 600), (x + 14, 600), (x + 14 + 120, 0), (x + 120, 0)], fill=c0, opacity=0.25))
    elif kind == "rings":
        for k in range(1, 7):
            out.append(circle(760, 170, 40 * k, fill="none", stroke=c0, stroke_width=5, opacity=f(0.6 - k * 0.07)))
        out.append(circle(760, 170, 22, fill="#ffffff"))
    elif kind == "crown":
        pts = [(640, 250), (660, 110), (720, 180), (770, 80), (820, 180), (880, 110), (900, 250)]
        out.append(poly(pts, fill="url(#gold)", stroke="#2b1606", stroke_width=6, stroke_linejoin="round"))
        for x in (660, 770, 880):
            out.append(circle(x, 100 if x == 770 else 130, 14, fill="#fff3c4", stroke="#2b1606", stroke_width=4))
        out.append(rect(636, 250, 268, 34, fill="url(#gold)", stroke="#2b1606", stroke_width=6))
    elif kind == "cross":
        out.append(circle(800, 190, 110, fill="#ffffff", opacity=0.15))
        out.append(poly([(770, 110), (830, 110), (830, 160), (880, 160), (880, 220), (830, 220), (830, 270), (770, 270), (770, 220),
                         (720, 220), (720, 160), (770, 160)], fill="#ffffff", stroke=mix(c1, "#000000", 0.4), stroke_width=6))
    elif kind == "flakes":
        for cx, cy, s in ((780, 150, 60), (880, 300, 34), (690, 330, 26)):
            for a in range(3):
                out.append("<g transform='rotate(%d %s %s)'>%s</g>" % (a * 60, f(cx), f(cy), rect(cx - s, cy - 4, 2 * s, 8, fill="#ffffff", rx=4)))
    return out


def picture(name):
    theme, bots, kind = NEWS[name]
    c0, c1 = COLOURS[theme][0], COLOURS[theme][1]
    city = backdrops.city(theme)
    scale = 600 / 608
    body = ["<g transform='translate(-150 0) scale(%s)'>%s</g>" % (f(scale), city)]
    body.extend(emblem(kind, c0, c1))
    defs = [linear("gold", [(0, "#fff3c4"), (0.5, "#ffc94a"), (1, "#c9780f")]),
            linear("shade", [(0, "#000000", 0), (0.6, "#000000", 0), (1, "#05061a", 0.6)]), robots.RIM]
    for bot, cx, foot, s, turn in bots:
        x, y, w, h, *_ = BOTS[bot]
        pen = robots.draw(bot, turn)
        ox = cx + x * 1.5 * s  # the table's x is in CSS px, 1.5 file px each
        oy = foot - h * s
        defs.extend(pen.defs)
        body.append("<g transform='translate(%s %s) scale(%s)'>%s</g>" % (f(ox), f(oy), f(s), robots.lit(pen)))
    body.append(rect(0, 0, 960, 600, fill="url(#shade)"))
    return svg(960, 600, "".join(body), "".join(defs))
