"""The stage's backdrops: a night city per theme and the gate, bare and painted."""

import math

from common import (COLOURS, STAGE_H, STAGE_W, LEAN, circle, linear, mix, path, poly, radial,
                    rect, rng, svg, f)

NIGHT = "#070920"


def skyline(r, x0, x1, base, hmin, hmax, wmin, wmax):
    """Buildings side by side from x0 to x1 standing on base: (x, top, width) each."""
    out = []
    x = x0
    while x < x1:
        w = r.uniform(wmin, wmax)
        top = base - r.uniform(hmin, hmax)
        out.append((x, top, w))
        x += w + r.choice((0, 0, 2, 6, 14))
    return out


def city(theme):
    c0, c1, soft, bar0, bar1 = COLOURS[theme]
    winter = theme == "winter"
    signal = theme == "signal"
    r = rng(7)
    W, H = STAGE_W, STAGE_H
    sky_top = mix(bar1, "#000000", 0.35)
    sky_mid = mix(bar0, NIGHT, 0.2)
    horizon = mix(c1, bar0, 0.45)
    if winter:
        sky_mid = mix("#1b2d6e", bar0, 0.4)
        horizon = mix("#6f9cff", c1, 0.5)
    defs = [
        linear("sky", [(0, sky_top), (0.55, sky_mid), (1, horizon)]),
        radial("glow", [(0, c0, 0.55), (0.35, c1, 0.35), (1, c1, 0)], cx=0.52, cy=0.78, r=0.62),
        radial("moon", [(0, "#ffffff", 0.95), (0.5, soft, 0.5), (1, soft, 0)]),
        linear("fog", [(0, c1, 0), (0.6, c1, 0.25), (1, mix(c1, c0, 0.4), 0.55)]),
        linear("far", [(0, mix(bar0, c1, 0.35)), (1, mix(bar0, c1, 0.55))]),
        linear("mid", [(0, mix(bar1, bar0, 0.6)), (1, mix(bar0, c1, 0.25))]),
        linear("near", [(0, mix(bar1, "#000000", 0.3)), (1, mix(bar1, bar0, 0.5))]),
        linear("rim", [(0, c0, 0.9), (1, c1, 0.2)]),
        linear("street", [(0, mix(c1, bar0, 0.3)), (1, mix(bar1, "#000000", 0.2))]),
    ]
    body = [rect(0, 0, W, H, fill="url(#sky)"), rect(0, 0, W, H, fill="url(#glow)")]
    # Stars, fewer near the glowing horizon.
    for i in range(170):
        x, y = r.uniform(0, W), r.uniform(0, H * 0.55) ** 1.15
        body.append(circle(x, y, r.uniform(0.4, 1.3), fill="#ffffff",
                           opacity=f(r.uniform(0.2, 0.8) * (1 - y / (H * 0.7)))))
    body.append(circle(1110, 92, 58, fill="url(#moon)"))
    body.append(circle(1110, 92, 19, fill=mix(soft, "#ffffff", 0.6), opacity=0.92))
    # Thin leaned light beams from the city.
    for bx, w, o in ((180, 26, 0.09), (310, 14, 0.07), (1010, 22, 0.08), (1180, 12, 0.06)):
        body.append(poly([(bx, H), (bx + w, H), (bx + w + 260, 0), (bx + 260, 0)], fill=c0, opacity=o))

    def layer(items, fill, lit, snow_cap, antenna):
        out = []
        for x, top, w in items:
            out.append(rect(x, top, w, H - top, fill=fill))
            if r.random() < 0.35:  # stepped roof
                sw = w * r.uniform(0.4, 0.7)
                sh = r.uniform(10, 34)
                out.append(rect(x + (w - sw) / 2, top - sh, sw, sh + 1, fill=fill))
                if snow_cap:
                    out.append(snow(x + (w - sw) / 2, top - sh, sw))
            if antenna and r.random() < 0.3:
                ax = x + w * r.uniform(0.3, 0.7)
                ah = r.uniform(20, 60)
                out.append(rect(ax, top - ah, 2, ah, fill=fill))
                out.append(circle(ax + 1, top - ah, 2.2, fill="#ff4f6a" if not signal else c0))
            if snow_cap:
                out.append(snow(x, top, w))
            if lit:
                out.extend(windows(x, top, w, lit))
            else:
                out.append(rect(x, top, 1.5, H - top, fill=c0, opacity=0.12))
        return out

    def snow(x, y, w):
        d = "M%s,%s q%s,-9 %s,-2 q%s,-6 %s,1 v5 h%s z" % (
            f(x - 2), f(y + 2), f(w * 0.25), f(w * 0.5), f(w * 0.25), f(w * 0.5 + 4), f(-(w + 4)))
        return path(d, fill="#eef4ff", opacity=0.92)

    def windows(x, top, w, lit):
        density, size = lit
        out = []
        cols = max(1, int((w - 8) / (size * 2.2)))
        gap = (w - cols * size) / (cols + 1)
        y = top + 12
        palette = [c0, c0, mix(c0, "#ffffff", 0.5), "#ffd08a", c1]
        while y < H - 20:
            for i in range(cols):
                if r.random() < density:
                    col = r.choice(palette)
                    out.append(rect(x + gap + i * (size + gap), y, size, size * 1.3, fill=col,
                                    opacity=f(r.uniform(0.45, 1))))
            y += size * 2.4
        return out

    far = skyline(r, -20, W + 20, H - 150, 60, 200, 30, 70)
    body.append("<g opacity='0.75'>%s</g>" % "".join(layer(far, "url(#far)", (0.22, 2.2), winter, True)))
    if signal:
        body.extend(towers(c0, c1, bar1))
    mid = skyline(r, -30, W + 30, H - 70, 110, 300, 50, 110)
    body.extend(layer(mid, "url(#mid)", (0.38, 3.2), winter, True))
    # Neon signs on the middle row.
    for i in range(9):
        x, top, w = mid[r.randrange(len(mid))]
        y = top + r.uniform(30, 140)
        col = r.choice((c0, c1, mix(c0, "#ffffff", 0.3)))
        sw = w * r.uniform(0.4, 0.8)
        body.append(rect(x + (w - sw) / 2 - 3, y - 3, sw + 6, 12, fill=col, opacity=0.22))
        body.append(rect(x + (w - sw) / 2, y, sw, 6, fill=col, opacity=0.95))
    body.append(rect(0, H - 230, W, 230, fill="url(#fog)"))
    near_l = skyline(r, -40, 330, H, 250, 470, 80, 150)
    defs.append(linear("face", [(0, mix(bar1, bar0, 0.2)), (0.7, mix(bar1, "#000000", 0.35)), (1, mix(bar1, c1, 0.25))]))
    near_r = skyline(r, 1010, W + 40, H, 250, 470, 80, 150)
    for items in (near_l, near_r):
        for x, top, w in items:
            body.append(rect(x, top, w, H - top, fill="url(#face)"))
            for fy in range(int(top) + 40, H - 30, 46):  # floor lines
                body.append(rect(x, fy, w, 1.5, fill=c1, opacity=0.16))
            body.append(rect(x + w * 0.2, top - 4, w * 0.6, 4, fill=mix(bar1, "#000000", 0.3)))
            if r.random() < 0.6:
                body.append(circle(x + w * r.uniform(0.25, 0.75), top - 8, 2.6, fill="#ff5b6e"))
            body.append(rect(x + (w if x < 600 else 0) - 3, top, 3, H - top, fill="url(#rim)", opacity=0.55))
            body.extend(windows(x, top, w, (0.16, 4.2)))
            if winter:
                body.append(snow(x, top, w))
    body.extend(highway(r, c0, c1, bar1, winter))
    # The street: a lit ground line and, in winter, a snowbank.
    body.append(rect(0, H - 26, W, 26, fill="url(#street)"))
    body.append(rect(0, H - 27, W, 2, fill=c0, opacity=0.55))
    if winter:
        d = "M0,%s " % f(H - 30) + " ".join(
            "Q%s,%s %s,%s" % (f(x + 40), f(H - 44 - 10 * math.sin(x)), f(x + 80), f(H - 32)) for x in range(0, W, 80)
        ) + " L%s,%s L0,%s z" % (f(W), f(H), f(H))
        body.append(path(d, fill="#dfe9ff"))
        body.append(path(d, fill="none", stroke="#ffffff", stroke_width=2, opacity=0.8))
        for i in range(220):
            x, y = r.uniform(0, W), r.uniform(0, H - 30)
            body.append(circle(x, y, r.uniform(0.8, 2.6), fill="#ffffff", opacity=f(r.uniform(0.25, 0.8))))
    return svg(W, H, "".join(body), "".join(defs))


def highway(r, c0, c1, ink, winter):
    """An elevated road across the city with the streaks of its traffic."""
    out = []
    y = STAGE_H - 96
    for x in range(-20, STAGE_W + 40, 150):
        out.append(rect(x, y + 14, 16, 96, fill=ink))
    out.append(rect(0, y, STAGE_W, 16, fill=mix(ink, c1, 0.2)))
    out.append(rect(0, y + 16, STAGE_W, 5, fill=mix(ink, "#000000", 0.4)))
    out.append(rect(0, y, STAGE_W, 2, fill=c0, opacity=0.7))
    if winter:
        out.append(rect(0, y - 3, STAGE_W, 4, fill="#eef4ff", opacity=0.9))
    for i in range(26):
        x = r.uniform(-40, STAGE_W)
        ln = r.uniform(40, 140)
        warm = r.random() < 0.45
        out.append(rect(x, y + (5 if warm else 9), ln, 2.2, fill="#ff6a5a" if warm else mix(c0, "#ffffff", 0.5),
                        opacity=f(r.uniform(0.5, 0.95)), rx=1))
    return out


def towers(c0, c1, ink):
    """Radio masts with rings of signal for the "signal" city."""
    out = []
    for x, h, s in ((150, 420, 1.0), (1150, 380, 0.9), (330, 250, 0.6), (990, 300, 0.7)):
        base = STAGE_H - 60
        top = base - h
        w = 40 * s
        out.append(poly([(x - w, base), (x + w, base), (x + 3, top), (x - 3, top)], fill=ink, opacity=0.9))
        for k in range(1, 9):
            y = base - h * k / 9
            ww = w * (1 - k / 9)
            out.append(path("M%s,%s L%s,%s M%s,%s L%s,%s" % (
                f(x - ww), f(y), f(x + ww), f(y + h / 9), f(x + ww), f(y), f(x - ww), f(y + h / 9)),
                stroke=ink, stroke_width=2, fill="none"))
        for k in range(1, 4):
            out.append(circle(x, top, 26 * k * s, fill="none", stroke=c0, stroke_width=2.5,
                              opacity=f(0.5 / k)))
        out.append(circle(x, top, 7 * s, fill=c0))
        out.append(circle(x, top, 16 * s, fill=c1, opacity=0.4))
    return out


# The gate: boards across the whole width, shared by the bare and the painted picture so that
# their seams, bolts and bands meet to the pixel.
BOARD_H = 38
BANDS = [(-80 + i * 190) for i in range(9)]


def gate_frame(r_seed=3):
    r = rng(r_seed)
    boards = []
    y = 0
    while y < STAGE_H:
        boards.append((y, min(BOARD_H, STAGE_H - y), r.uniform(-1, 1)))
        y += BOARD_H
    return boards


def gate(theme=None):
    """The bare gate (theme None) or the painted gate of a theme."""
    W, H = STAGE_W, STAGE_H
    boards = gate_frame()
    defs = []
    body = []
    if theme is None:
        base_top, base_low, seam, band = "#f6f8fb", "#c9d1de", "#8e99b0", "#e3e8f0"
        defs.append(linear("face", [(0, base_top), (1, base_low)], x1=0, y1=0, x2=0.25, y2=1))
        body.append(rect(0, 0, W, H, fill="url(#face)"))
        shade_col = "#4a5270"
    else:
        c0, c1, soft, bar0, bar1 = COLOURS[theme]
        if theme == "winter":
            c0, c1 = "#bfeaff", "#3d78ff"
        defs.append(linear("face", [(0, mix(c0, "#ffffff", 0.25)), (0.45, c0), (1, c1)], x1=0, y1=0, x2=0.3, y2=1))
        defs.append(radial("hot", [(0, "#ffffff", 0.75), (0.3, c0, 0.45), (1, c0, 0)], cx=0.5, cy=0.42, r=0.5))
        defs.append(linear("deep", [(0, c1, 0), (1, mix(c1, bar0, 0.5), 0.85)]))
        body.append(rect(0, 0, W, H, fill="url(#face)"))
        body.append(rect(0, H * 0.35, W, H * 0.65, fill="url(#deep)"))
        body.append(rect(260, -60, 800, 620, fill="url(#hot)"))
        seam, band = mix(c1, bar0, 0.55), mix(c0, "#ffffff", 0.3)
        shade_col = mix(c1, bar0, 0.6)
        # Stencilled chevrons and a stripe across the boards.
        for i, x in enumerate(range(380, 1100, 120)):
            body.append(poly([(x, 470), (x + 60, 470), (x + 110, 400), (x + 60, 330), (x, 330), (x + 50, 400)],
                             fill="#ffffff", opacity=0.14))
        body.append(rect(0, 512, W, 18, fill=bar1, opacity=0.25))
        body.append(rect(0, 536, W, 6, fill=bar1, opacity=0.25))
        if theme == "signal":
            for k in range(1, 7):
                body.append(circle(730, 250, 48 * k, fill="none", stroke="#ffffff", stroke_width=6,
                                   opacity=f(0.22 - k * 0.025)))
        if theme == "winter":
            r = rng(11)
            for i in range(160):  # frost crystals
                x, y = r.uniform(0, W), r.uniform(0, H)
                s = r.uniform(3, 9)
                body.append(path("M%s,%s h%s M%s,%s v%s M%s,%s l%s,%s M%s,%s l%s,%s" % (
                    f(x - s), f(y), f(2 * s), f(x), f(y - s), f(2 * s), f(x - s * .7), f(y - s * .7),
                    f(1.4 * s), f(1.4 * s), f(x - s * .7), f(y + s * .7), f(1.4 * s), f(-1.4 * s)),
                    stroke="#ffffff", stroke_width=1.2, fill="none", opacity=f(r.uniform(0.2, 0.5))))
    # Boards: each a little lighter or darker, a lit upper edge and a seam below.
    for y, h, v in boards:
        body.append(rect(0, y, W, h, fill="#ffffff" if v > 0 else "#000000", opacity=f(abs(v) * 0.045)))
        body.append(rect(0, y, W, 2, fill="#ffffff", opacity=0.45))
        body.append(rect(0, y + h - 3, W, 3, fill=seam, opacity=0.8))
    # Leaned straps with bolts every few boards.
    for bx in BANDS:
        pts_ = [(bx, H), (bx + 26, H), (bx + 26 + H * LEAN, 0), (bx + H * LEAN, 0)]
        body.append(poly(pts_, fill=band, opacity=0.55))
        body.append(path("M%s,%s L%s,0" % (f(bx + 26), f(H), f(bx + 26 + H * LEAN)), stroke=shade_col,
                         stroke_width=2, opacity=0.5))
        for y, h, v in boards[1::3]:
            cx = bx + 13 + (H - y - h / 2) * LEAN
            body.append(circle(cx, y + h / 2, 4, fill=shade_col, opacity=0.55))
            body.append(circle(cx - 1, y + h / 2 - 1, 2, fill="#ffffff", opacity=0.7))
    # Light from above and shade near the ground.
    defs.append(linear("top", [(0, "#ffffff", 0.25), (0.25, "#ffffff", 0), (0.8, "#000000", 0), (1, "#000000", 0.22)]))
    body.append(rect(0, 0, W, H, fill="url(#top)"))
    if theme == "winter":
        # Snow settled on the boards' ledges and drifted against the foot of the gate.
        r = rng(5)
        for y, h, v in boards[2::2]:
            x = -20
            while x < W:
                w = r.uniform(60, 180)
                body.append(path("M%s,%s q%s,%s %s,0 z" % (f(x), f(y + 1), f(w / 2), f(r.uniform(8, 16)), f(w)),
                                 fill="#ffffff", opacity=0.9))
                x += w + r.uniform(20, 140)
        d = "M0,%s " % f(H - 70) + " ".join(
            "Q%s,%s %s,%s" % (f(x + 60), f(H - 95 - 18 * math.sin(x * 0.7)), f(x + 120), f(H - 72)) for x in range(0, W, 120)
        ) + " L%s,%s L0,%s z" % (f(W), f(H), f(H))
        defs.append(linear("drift", [(0, "#ffffff"), (1, "#cfdcf5")]))
        body.append(path(d, fill="url(#drift)"))
    return svg(W, H, "".join(body), "".join(defs))
