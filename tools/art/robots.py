"""The robots: a body picture each, a look sheet of 17 head turns and a face.

Every robot is drawn whole with its head turned by t (-1 furthest left, 0 ahead, 1 furthest
right). The body picture is the robot looking ahead; a look cell is the same robot drawn with
another turn and cut to the head rectangle, so a cell holds everything inside that rectangle
(head, and whatever of the body reaches into it) and the page can clear the rectangle first.
"""

import math

from common import BOTS, circle, ellipse, f, linear, mix, path, poly, radial, rect, svg

OUTLINE = "#0a0c18"

# Finishes: light, middle, shade, deep, the eye's glow and a trim colour.
FINISH = {
    "null": ("#e4eaf5", "#97a3c0", "#4d5778", "#1b2036", "#6fe6ff", "#ff9a3c"),
    "signal": ("#f1e6ff", "#a77cf4", "#51309e", "#1d1240", "#ff8df2", "#f4f5f1"),
    "prism": ("#ffffff", "#cfd8ea", "#7482a3", "#222940", "#ffc670", "#ff3f93"),
    "relay": ("#fff0b8", "#f2aa33", "#a05e14", "#2e1c0e", "#6fe6ff", "#2a3048"),
    "ninja": ("#8a93b3", "#444b66", "#20243a", "#0b0c16", "#ff4f6a", "#ff4f6a"),
    "apex": ("#e6ffb0", "#6cae5e", "#2f6040", "#10201a", "#d8ff6a", "#ffd23a"),
    "winter": ("#ffffff", "#d6e4f7", "#8399bf", "#243352", "#6fe6ff", "#3d78ff"),
}
POSE = {"signal": "null", "winter": "apex"}


class Pen:
    """Collects shapes and their gradients, giving every gradient its own id."""

    def __init__(self, prefix):
        self.defs, self.body, self.n, self.prefix = [], [], 0, prefix
        self.ground = None  # the feet's height: plates darken towards it, away from the light

    def grad(self, stops, x1=0, y1=0, x2=1, y2=1):
        self.n += 1
        gid = "%s%d" % (self.prefix, self.n)
        self.defs.append(linear(gid, stops, x1, y1, x2, y2))
        return "url(#%s)" % gid

    def rgrad(self, stops, cx=0.5, cy=0.5, r=0.5):
        self.n += 1
        gid = "%s%d" % (self.prefix, self.n)
        self.defs.append(radial(gid, stops, cx, cy, r))
        return "url(#%s)" % gid

    def add(self, s):
        self.body.append(s)

    def plate(self, points, fin, tone=1.0, line=4.0, glint=True):
        """An armour plate: lit from the upper left, a dark outline and a bright upper edge."""
        hi, mid, lo = fin[0], fin[1], fin[2]
        if self.ground:
            depth = sum(y for _, y in points) / len(points) / self.ground
            tone *= 1 - 0.7 * max(0.0, depth - 0.3)
        if tone < 1:
            hi, mid, lo = mix(hi, lo, 1 - tone), mix(mid, fin[3], 1 - tone), mix(lo, fin[3], 1 - tone)
        fill = self.grad([(0, hi), (0.45, mid), (1, lo)], 0.1, 0, 0.8, 1)
        self.add(poly(points, fill=fill, stroke=OUTLINE, stroke_width=line, stroke_linejoin="round"))
        if glint and len(points) > 2:
            (x0, y0), (x1, y1) = points[0], points[1]
            self.add(path("M%s,%s L%s,%s" % (f(x0), f(y0 + 3), f(x1), f(y1 + 3)), stroke="#ffffff",
                          stroke_width=2.2, opacity=0.55, stroke_linecap="round", fill="none"))

    def limb(self, a, b, wa, wb, fin, tone=1.0):
        """A tapered limb segment from point a (width wa) to point b (width wb)."""
        (ax, ay), (bx, by) = a, b
        d = math.hypot(bx - ax, by - ay) or 1
        nx, ny = -(by - ay) / d, (bx - ax) / d
        pts = [(ax + nx * wa / 2, ay + ny * wa / 2), (bx + nx * wb / 2, by + ny * wb / 2),
               (bx - nx * wb / 2, by - ny * wb / 2), (ax - nx * wa / 2, ay - ny * wa / 2)]
        self.plate(pts, fin, tone, glint=False)
        # a panel line down the limb
        self.add(path("M%s,%s L%s,%s" % (f(ax + nx * wa * 0.18), f(ay + ny * wa * 0.18),
                                          f(bx + nx * wb * 0.18), f(by + ny * wb * 0.18)),
                      stroke="#ffffff", stroke_width=2, opacity=0.35, fill="none"))

    def joint(self, x, y, r, fin):
        fill = self.rgrad([(0, fin[1]), (0.7, fin[2]), (1, fin[3])], 0.35, 0.3, 0.75)
        self.add(circle(x, y, r, fill=fill, stroke=OUTLINE, stroke_width=4))
        self.add(circle(x, y, r * 0.38, fill=fin[3]))


def head(pen, name, cx, cy, hw, hh, t, fin):
    """The head at (cx, cy), hw x hh, turned by t; it keeps inside cx +- 0.62 hw, cy +- 0.62 hh."""
    glow, trim = fin[4], fin[5]
    sx = cx + t * hw * 0.05
    face = t * hw * 0.2  # the face moves further than the shell: the head turns
    squeeze = 1 - 0.22 * abs(t)
    w2, h2 = hw / 2, hh / 2
    pose = POSE.get(name, name)

    def side_panel(shell_l, shell_r, top, bottom):
        # the side of the head, shown on the side the face turns away from
        if abs(t) < 0.04:
            return
        wide = abs(t) * hw * 0.22
        if t > 0:
            pts = [(shell_l, top + 10), (shell_l + wide, top + 4), (shell_l + wide, bottom - 6), (shell_l + 4, bottom - 14)]
        else:
            pts = [(shell_r, top + 10), (shell_r - wide, top + 4), (shell_r - wide, bottom - 6), (shell_r - 4, bottom - 14)]
        pen.add(poly(pts, fill=fin[2], opacity=0.85))
        mx = (pts[0][0] + pts[1][0]) / 2
        pen.add(circle(mx, (top + bottom) / 2, wide * 0.28 + 2, fill=fin[3], stroke=trim, stroke_width=2))

    if pose == "null":
        # Ear pods behind the helmet, moving against the face.
        for side in (-1, 1):
            ex = sx + side * w2 * 0.92 - t * hw * 0.08
            pen.plate([(ex - 12, cy - 26), (ex + 12, cy - 26), (ex + 14, cy + 24), (ex - 14, cy + 24)], fin, 0.7, 3)
        top, bot = cy - h2, cy + h2 * 0.88
        shell = [(sx - w2 * 0.62, top), (sx + w2 * 0.62, top), (sx + w2 * 0.9, cy - h2 * 0.45),
                 (sx + w2 * 0.86, cy + h2 * 0.5), (sx + w2 * 0.4, bot), (sx - w2 * 0.4, bot),
                 (sx - w2 * 0.86, cy + h2 * 0.5), (sx - w2 * 0.9, cy - h2 * 0.45)]
        pen.plate(shell, fin)
        side_panel(sx - w2 * 0.88, sx + w2 * 0.88, cy - h2 * 0.4, cy + h2 * 0.45)
        # crest
        pen.plate([(sx + face * 0.6 - 8, top - 6), (sx + face * 0.6 + 8, top - 6), (sx + face * 0.6 + 5, cy - h2 * 0.3),
                   (sx + face * 0.6 - 5, cy - h2 * 0.3)], fin, 0.8, 3, False)
        vx, vw = sx + face, w2 * 1.35 * squeeze
        visor = [(vx - vw / 2, cy - 14), (vx + vw / 2, cy - 14), (vx + vw / 2 - 8, cy + 16), (vx - vw / 2 + 8, cy + 16)]
        pen.add(poly(visor, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        pen.add(poly([(vx - vw / 2 + 8, cy - 6), (vx + vw / 2 - 8, cy - 6), (vx + vw / 2 - 12, cy + 4), (vx - vw / 2 + 12, cy + 4)],
                     fill=glow, opacity=0.95))
        pen.add(ellipse(vx + t * vw * 0.25, cy - 1, vw * 0.16, 8, fill="#ffffff", opacity=0.9))
        pen.add(rect(vx - vw * 0.3, cy + h2 * 0.45, vw * 0.6, 7, fill=trim, opacity=0.9))
        for k in (-1, 0, 1):
            pen.add(rect(vx + k * 16 - 3, cy + h2 * 0.6, 6, 14, fill=fin[3]))
    elif pose == "prism":
        top, bot = cy - h2, cy + h2 * 0.8
        # two crystal fins rising behind the head
        for side in (-1, 1):
            bx = sx + side * w2 * 0.55 - t * hw * 0.1
            pen.add(poly([(bx, cy - h2 * 0.2), (bx + side * w2 * 0.45, top - h2 * 0.05), (bx + side * w2 * 0.1, cy)],
                         fill=pen.grad([(0, "#ffffff"), (1, fin[4])]), stroke=OUTLINE, stroke_width=3))
        shell = [(sx - w2 * 0.3, top + 6), (sx + w2 * 0.3, top + 6), (sx + w2 * 0.78, cy - h2 * 0.3), (sx + w2 * 0.7, cy + h2 * 0.4),
                 (sx + w2 * 0.25, bot), (sx - w2 * 0.25, bot), (sx - w2 * 0.7, cy + h2 * 0.4), (sx - w2 * 0.78, cy - h2 * 0.3)]
        pen.plate(shell, fin)
        side_panel(sx - w2 * 0.74, sx + w2 * 0.74, cy - h2 * 0.3, cy + h2 * 0.35)
        vx = sx + face
        vw = w2 * 0.9 * squeeze
        pen.add(poly([(vx - vw, cy - 18), (vx, cy - 4), (vx + vw, cy - 18), (vx + vw * 0.8, cy + 10), (vx, cy + 20), (vx - vw * 0.8, cy + 10)],
                     fill=fin[3], stroke=OUTLINE, stroke_width=4))
        for side in (-1, 1):
            ex = vx + side * vw * 0.45 * squeeze + t * 6
            pen.add(poly([(ex - 14, cy - 6), (ex + 14, cy - 6), (ex + 10, cy + 6), (ex - 10, cy + 6)], fill=fin[4]))
            pen.add(circle(ex + t * 4, cy, 3.5, fill="#ffffff"))
        pen.add(poly([(vx - 5, top + 14), (vx + 5, top + 14), (vx + 3, cy - 20), (vx - 3, cy - 20)], fill=fin[5]))
    elif pose == "relay":
        # antenna ears
        for side in (-1, 1):
            ex = sx + side * w2 * 0.8 - t * hw * 0.1
            pen.add(path("M%s,%s L%s,%s" % (f(ex), f(cy - 10), f(ex + side * 26), f(cy - h2 * 0.95)), stroke=OUTLINE,
                         stroke_width=6, fill="none"))
            pen.add(circle(ex + side * 26, cy - h2 * 0.95, 8, fill=fin[4], stroke=OUTLINE, stroke_width=3))
            pen.joint(ex, cy, 20, fin)
        pen.add(ellipse(sx, cy + 4, w2 * 0.78, h2 * 0.74, fill=pen.rgrad([(0, fin[0]), (0.55, fin[1]), (1, fin[2])], 0.35, 0.3, 0.8),
                        stroke=OUTLINE, stroke_width=4))
        side_panel(sx - w2 * 0.72, sx + w2 * 0.72, cy - h2 * 0.35, cy + h2 * 0.45)
        vx = sx + face
        sw = w2 * 1.0 * squeeze
        pen.add(rect(vx - sw / 2, cy - 22, sw, 46, rx=20, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        for side in (-1, 1):
            ex = vx + side * sw * 0.24 + t * 5
            pen.add(circle(ex, cy + 1, 12, fill=fin[4], opacity=0.35))
            pen.add(circle(ex, cy + 1, 7, fill=fin[4]))
            pen.add(circle(ex + t * 3 - 2, cy - 2, 2.6, fill="#ffffff"))
        pen.add(rect(vx - 18, cy + h2 * 0.42, 36, 6, rx=3, fill=fin[5]))
    elif pose == "ninja":
        # headband tails streaming behind, to the left
        bx = sx - w2 * 0.5 - t * hw * 0.06
        pen.add(path("M%s,%s C%s,%s %s,%s %s,%s L%s,%s C%s,%s %s,%s %s,%s z" % (
            f(bx), f(cy - 34), f(bx - 48), f(cy - 50), f(bx - 80), f(cy - 10), f(bx - 118 - t * 8), f(cy - 30),
            f(bx - 102 - t * 8), f(cy - 4), f(bx - 72), f(cy + 14), f(bx - 40), f(cy - 18), f(bx), f(cy - 18)),
            fill=fin[5], stroke=OUTLINE, stroke_width=3))
        pen.add(path("M%s,%s C%s,%s %s,%s %s,%s L%s,%s C%s,%s %s,%s %s,%s z" % (
            f(bx), f(cy - 22), f(bx - 32), f(cy - 14), f(bx - 56), f(cy + 30), f(bx - 96 - t * 6), f(cy + 26),
            f(bx - 78 - t * 6), f(cy + 46), f(bx - 48), f(cy + 44), f(bx - 30), f(cy - 2), f(bx), f(cy - 8)),
            fill=mix(fin[5], fin[3], 0.3), stroke=OUTLINE, stroke_width=3))
        shell = [(sx - w2 * 0.7, cy - h2 * 0.75), (sx - w2 * 0.3, cy - h2), (sx + w2 * 0.3, cy - h2),
                 (sx + w2 * 0.7, cy - h2 * 0.75), (sx + w2 * 0.75, cy + h2 * 0.35), (sx + w2 * 0.2, cy + h2 * 0.85),
                 (sx - w2 * 0.2, cy + h2 * 0.85), (sx - w2 * 0.75, cy + h2 * 0.35)]
        pen.plate(shell, fin)
        side_panel(sx - w2 * 0.72, sx + w2 * 0.72, cy - h2 * 0.55, cy + h2 * 0.3)
        pen.add(rect(sx - w2 * 0.74, cy - 36, w2 * 1.48, 20, fill=fin[5], stroke=OUTLINE, stroke_width=3))
        vx = sx + face
        sw = w2 * 1.1 * squeeze
        pen.add(poly([(vx - sw / 2, cy - 8), (vx + sw / 2, cy - 8), (vx + sw / 2 - 6, cy + 8), (vx - sw / 2 + 6, cy + 8)], fill=fin[3],
                     stroke=OUTLINE, stroke_width=3))
        for side in (-1, 1):
            ex = vx + side * sw * 0.24 + t * 4
            pen.add(poly([(ex - 14, cy - 4), (ex + 14, cy - 4), (ex + 10 * side, cy + 5)], fill=fin[4]))
        # mouth guard
        pen.plate([(vx - sw * 0.38, cy + 14), (vx + sw * 0.38, cy + 14), (vx + sw * 0.2, cy + h2 * 0.72), (vx - sw * 0.2, cy + h2 * 0.72)],
                  fin, 0.6, 3)
    else:  # apex: a small armoured head with one eye
        top, bot = cy - h2, cy + h2 * 0.85
        shell = [(sx - w2 * 0.5, top), (sx + w2 * 0.5, top), (sx + w2 * 0.85, cy - h2 * 0.2), (sx + w2 * 0.8, cy + h2 * 0.5),
                 (sx + w2 * 0.45, bot), (sx - w2 * 0.45, bot), (sx - w2 * 0.8, cy + h2 * 0.5), (sx - w2 * 0.85, cy - h2 * 0.2)]
        pen.plate(shell, fin)
        side_panel(sx - w2 * 0.82, sx + w2 * 0.82, cy - h2 * 0.25, cy + h2 * 0.45)
        vx = sx + face
        sw = w2 * 1.2 * squeeze
        pen.add(poly([(vx - sw / 2, cy - 16), (vx + sw / 2, cy - 16), (vx + sw / 2 - 6, cy + 12), (vx - sw / 2 + 6, cy + 12)],
                     fill=fin[3], stroke=OUTLINE, stroke_width=4))
        ex = vx + t * sw * 0.22
        pen.add(circle(ex, cy - 2, 17, fill=fin[4], opacity=0.35))
        pen.add(circle(ex, cy - 2, 10, fill=fin[4]))
        pen.add(circle(ex - 3, cy - 5, 3.5, fill="#ffffff"))
        pen.add(rect(sx - w2 * 0.5, top + 8, w2, 6, fill=fin[5]))
        if name == "winter":
            pen.add(path("M%s,%s q%s,-14 %s,0 z" % (f(sx - w2 * 0.52), f(top + 2), f(w2 * 0.52), f(w2 * 1.04)), fill="#ffffff",
                         stroke="#c9d8f0", stroke_width=1.5))


def torso(pen, tx, top, bottom, shoulder, waist, fin, tone=1.0):
    """Chest and waist plates with a core light."""
    chest = [(tx - shoulder * 0.78, top), (tx + shoulder * 0.78, top), (tx + shoulder * 0.9, top + (bottom - top) * 0.45),
             (tx + waist, bottom - (bottom - top) * 0.22), (tx + waist * 0.8, bottom), (tx - waist * 0.8, bottom),
             (tx - waist, bottom - (bottom - top) * 0.22), (tx - shoulder * 0.9, top + (bottom - top) * 0.45)]
    pen.plate(chest, fin, tone)
    mid = top + (bottom - top) * 0.42
    pen.add(path("M%s,%s L%s,%s L%s,%s" % (f(tx - shoulder * 0.6), f(top + 12), f(tx), f(mid), f(tx + shoulder * 0.6), f(top + 12)),
                 stroke=fin[3], stroke_width=4, fill="none", opacity=0.7))
    pen.add(poly([(tx - 26, mid + 4), (tx + 26, mid + 4), (tx + 18, mid + 40), (tx - 18, mid + 40)], fill=fin[3],
                 stroke=OUTLINE, stroke_width=3))
    pen.add(poly([(tx - 16, mid + 11), (tx + 16, mid + 11), (tx + 10, mid + 33), (tx - 10, mid + 33)], fill=fin[4]))
    # lit seams down the chest, glowing in the eye's colour
    for side in (-1, 1):
        x0, x1 = tx + side * shoulder * 0.5, tx + side * waist * 0.55
        pen.add(path("M%s,%s L%s,%s" % (f(x0), f(top + 26), f(x1), f(bottom - 60)), stroke=fin[4], stroke_width=4,
                     stroke_linecap="round", fill="none", filter="url(#glow)"))
    # shade under the collar
    pen.add(poly([(tx - shoulder * 0.7, top + 2), (tx + shoulder * 0.7, top + 2), (tx + shoulder * 0.55, top + 22),
                  (tx - shoulder * 0.55, top + 22)], fill=OUTLINE, opacity=0.22))
    # abdomen bands
    for k in range(3):
        y = bottom - 8 - k * 22
        pen.add(path("M%s,%s L%s,%s" % (f(tx - waist * 0.7), f(y), f(tx + waist * 0.7), f(y)), stroke=fin[3], stroke_width=3,
                     opacity=0.6, fill="none"))


def leg(pen, hip, knee, foot, fin, width, tone=1.0):
    pen.limb(hip, knee, width, width * 0.8, fin, tone)
    pen.limb(knee, foot, width * 0.85, width * 1.05, fin, tone)
    kx, ky = knee
    pen.plate([(kx - width * 0.45, ky - 28), (kx + width * 0.45, ky - 28), (kx + width * 0.38, ky + 26), (kx - width * 0.38, ky + 26)],
              fin, tone)
    pen.add(path("M%s,%s L%s,%s" % (f(kx + width * 0.05), f(ky + 40), f(kx + width * 0.1 + (foot[0] - kx) * 0.5), f(ky + (foot[1] - ky) * 0.55)),
                 stroke=fin[4], stroke_width=3.5, stroke_linecap="round", fill="none", filter="url(#glow)", opacity=0.9))
    fx, fy = foot
    pen.plate([(fx - width * 0.7, fy - 36), (fx + width * 0.8, fy - 36), (fx + width * 0.9, fy + 10), (fx - width * 0.75, fy + 10)], fin, tone)


def arm(pen, shoulder, elbow, hand, fin, width, tone=1.0, pad=True):
    pen.limb(shoulder, elbow, width, width * 0.85, fin, tone)
    pen.joint(*elbow, width * 0.42, fin)
    pen.limb(elbow, hand, width * 0.9, width * 0.8, fin, tone)
    hx, hy = hand
    pen.plate([(hx - width * 0.45, hy - width * 0.3), (hx + width * 0.45, hy - width * 0.35), (hx + width * 0.4, hy + width * 0.45),
               (hx - width * 0.38, hy + width * 0.5)], fin, tone * 0.9)
    if pad:
        sx, sy = shoulder
        pen.plate([(sx - width * 0.85, sy - width * 0.55), (sx + width * 0.7, sy - width * 0.75), (sx + width * 0.95, sy + width * 0.3),
                   (sx - width * 0.6, sy + width * 0.65)], fin, tone)


def rifle(pen, a, b, fin):
    """A rifle from its stock at a to its muzzle at b."""
    (ax, ay), (bx, by) = a, b
    ang = math.degrees(math.atan2(by - ay, bx - ax))
    ln = math.hypot(bx - ax, by - ay)
    g = ["<g transform='translate(%s %s) rotate(%s)'>" % (f(ax), f(ay), f(ang))]
    dark, mid = "#1d2234", "#3a4260"
    fill = pen.grad([(0, "#5b6585"), (0.5, mid), (1, dark)], 0, 0, 0, 1)
    g.append(poly([(0, -18), (ln * 0.22, -20), (ln * 0.26, -12), (ln * 0.26, 16), (ln * 0.2, 30), (0, 24)], fill=fill, stroke=OUTLINE,
                  stroke_width=4))
    g.append(poly([(ln * 0.24, -26), (ln * 0.78, -24), (ln * 0.8, 14), (ln * 0.24, 18)], fill=fill, stroke=OUTLINE, stroke_width=4))
    g.append(rect(ln * 0.34, -40, ln * 0.2, 14, fill=dark, stroke=OUTLINE, stroke_width=3))
    g.append(rect(ln * 0.36, -37, ln * 0.05, 8, fill=fin[4]))
    g.append(rect(ln * 0.78, -12, ln * 0.22, 14, fill=mid, stroke=OUTLINE, stroke_width=3))
    g.append(rect(ln * 0.3, -18, ln * 0.46, 4, fill=fin[5], opacity=0.9))
    g.append(rect(ln * 0.42, 16, 24, 40, fill=dark, stroke=OUTLINE, stroke_width=3, transform="rotate(12 %s 16)" % f(ln * 0.42)))
    g.append("</g>")
    pen.add("".join(g))


def head_size(name):
    """The head's drawn size: it keeps inside its rectangle whatever the turn."""
    hw, hh = BOTS[name][4][2], BOTS[name][4][3]
    pose = POSE.get(name, name)
    if pose == "null":
        return min(hw * 0.78, 132), min(hh * 0.78, 160)
    if pose == "ninja":
        return 120, 150
    if pose == "apex":
        return 128, 142
    return hw * 0.78, hh * 0.8


def draw(name, t, head_only=False):
    """The whole robot (or only its head), head turned by t, in the body picture's pixels."""
    fin = FINISH[name]
    x, y, w, h, (hx, hy, hw, hh), cols, looks = BOTS[name]
    pen = Pen("g%s" % name[:2])
    pen.ground = h
    hcx, hcy = hx + hw / 2, hy + hh / 2
    pose = POSE.get(name, name)
    size_w, size_h = head_size(name)
    if head_only:
        pass
    elif pose == "null":
        tx = 215
        # back leg, back arm, body, front leg, rifle, front arm
        leg(pen, (tx + 48, 560), (tx + 72, 715), (tx + 86, 872), fin, 88, 0.75)
        arm(pen, (tx + 112, 262), (tx + 150, 390), (tx + 205, 430), fin, 62, 0.8)
        leg(pen, (tx - 48, 560), (tx - 70, 718), (tx - 82, 872), fin, 94)
        pen.plate([(tx - 80, 500), (tx + 80, 500), (tx + 92, 590), (tx - 92, 590)], fin, 0.85)
        torso(pen, tx, 238, 520, 128, 76, fin)
        pen.add(rect(tx - 22, 214, 44, 30, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        rifle(pen, (tx - 125, 505), (541, 408), fin)
        arm(pen, (tx - 118, 268), (tx - 150, 405), (tx - 40, 475), fin, 68)
    elif pose == "prism":
        tx = 660
        leg(pen, (tx + 60, 620), (tx + 90, 760), (tx + 110, 905), fin, 104, 0.75)
        arm(pen, (tx + 150, 300), (tx + 190, 450), (tx + 170, 580), fin, 76, 0.8)
        leg(pen, (tx - 60, 620), (tx - 92, 765), (tx - 104, 905), fin, 110)
        pen.plate([(tx - 95, 560), (tx + 95, 560), (tx + 108, 650), (tx - 108, 650)], fin, 0.85)
        torso(pen, tx, 290, 580, 165, 92, fin)
        pen.add(rect(tx - 28, 262, 56, 36, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        arm(pen, (tx - 150, 310), (tx - 250, 430), (tx - 330, 470), fin, 80)
        # the crystal shield on the left arm
        cxs, cys = 230, 500
        facets = [(cxs, cys - 290), (cxs + 170, cys - 130), (cxs + 150, cys + 200), (cxs, cys + 300), (cxs - 175, cys + 170), (cxs - 190, cys - 140)]
        pen.add(poly(facets, fill=pen.grad([(0, "#ffffff"), (0.4, mix(fin[4], "#ffffff", 0.5)), (1, fin[5])], 0, 0, 1, 1),
                     stroke=OUTLINE, stroke_width=5, opacity=0.97))
        for i in range(6):
            a, b = facets[i], facets[(i + 1) % 6]
            pen.add(poly([a, b, (cxs, cys)], fill="#ffffff" if i % 2 else fin[5], opacity=0.12 + 0.05 * i))
        pen.add(poly([(cxs, cys - 120), (cxs + 70, cys), (cxs, cys + 130), (cxs - 70, cys)], fill="#ffffff", opacity=0.55))
        pen.add(circle(cxs, cys, 22, fill=fin[4], stroke=OUTLINE, stroke_width=4))
    elif pose == "relay":
        tx = 660
        # the dish on its back, to the left
        pen.add(path("M%s,%s L%s,%s" % (f(tx - 120), f(330), f(300), f(260)), stroke=OUTLINE, stroke_width=18, fill="none"))
        pen.add(path("M%s,%s L%s,%s" % (f(tx - 120), f(330), f(300), f(260)), stroke=fin[2], stroke_width=10, fill="none"))
        pen.add(ellipse(250, 250, 95, 210, fill=pen.grad([(0, fin[0]), (0.5, fin[1]), (1, fin[2])], 0, 0, 1, 1), stroke=OUTLINE,
                        stroke_width=5, transform="rotate(-18 250 250)"))
        pen.add(ellipse(262, 248, 66, 160, fill=pen.grad([(0, fin[3]), (1, fin[2])], 1, 0, 0, 1), transform="rotate(-18 262 248)"))
        for k in (1, 2, 3):
            pen.add(path("M%s,%s A%s,%s 0 0 1 %s,%s" % (f(120 - k * 30), f(140 - k * 20), f(60 + k * 40), f(120 + k * 40), f(100 - k * 30), f(380 + k * 20)),
                         stroke=fin[4], stroke_width=4, fill="none", opacity=f(0.7 / k)))
        pen.add(circle(272, 246, 16, fill=fin[4], stroke=OUTLINE, stroke_width=4))
        leg(pen, (tx + 64, 610), (tx + 92, 755), (tx + 108, 892), fin, 108, 0.75)
        arm(pen, (tx + 160, 330), (tx + 215, 470), (tx + 200, 600), fin, 82, 0.8)
        leg(pen, (tx - 64, 610), (tx - 95, 760), (tx - 106, 892), fin, 114)
        pen.plate([(tx - 100, 560), (tx + 100, 560), (tx + 112, 650), (tx - 112, 650)], fin, 0.85)
        torso(pen, tx, 318, 585, 172, 96, fin)
        pen.add(rect(tx - 30, 296, 60, 30, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        for k in range(4):  # vents
            pen.add(rect(tx + 60, 370 + k * 18, 60, 8, fill=fin[3], opacity=0.8))
        arm(pen, (tx - 160, 335), (tx - 210, 480), (tx - 170, 600), fin, 84)
    elif pose == "ninja":
        tx = 248
        # the blade on the back
        pen.add(poly([(tx - 150, 560), (tx - 138, 572), (tx + 165, 250), (tx + 152, 240)], fill=pen.grad([(0, "#ffffff"), (1, "#8d97bd")]),
                     stroke=OUTLINE, stroke_width=3))
        pen.add(poly([(tx + 140, 262), (tx + 170, 232), (tx + 196, 206), (tx + 186, 196), (tx + 160, 222), (tx + 130, 252)], fill=fin[5],
                     stroke=OUTLINE, stroke_width=3))
        leg(pen, (tx + 38, 540), (tx + 70, 700), (tx + 96, 885), fin, 70, 0.75)
        arm(pen, (tx + 96, 250), (tx + 130, 380), (tx + 122, 500), fin, 54, 0.8)
        leg(pen, (tx - 40, 540), (tx - 62, 705), (tx - 88, 885), fin, 74)
        pen.plate([(tx - 70, 480), (tx + 70, 480), (tx + 80, 560), (tx - 80, 560)], fin, 0.85)
        torso(pen, tx, 232, 500, 102, 62, fin)
        # scarf over the chest
        pen.add(poly([(tx - 80, 236), (tx + 80, 236), (tx + 40, 300), (tx - 40, 300)], fill=fin[5], stroke=OUTLINE, stroke_width=3))
        pen.add(rect(tx - 20, 210, 40, 30, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        arm(pen, (tx - 98, 255), (tx - 140, 385), (tx - 120, 500), fin, 58)
        pen.add(poly([(tx - 126, 505), (tx - 110, 510), (tx - 150, 700), (tx - 158, 696)], fill=pen.grad([(0, "#ffffff"), (1, "#8d97bd")]),
                     stroke=OUTLINE, stroke_width=3))
    else:  # apex
        tx = 620
        leg(pen, (tx + 80, 600), (tx + 120, 750), (tx + 140, 900), fin, 116, 0.75)
        arm(pen, (tx + 200, 270), (tx + 250, 420), (tx + 230, 560), fin, 104, 0.8)
        leg(pen, (tx - 80, 600), (tx - 116, 755), (tx - 130, 900), fin, 120)
        pen.plate([(tx - 120, 540), (tx + 120, 540), (tx + 132, 640), (tx - 132, 640)], fin, 0.85)
        torso(pen, tx, 220, 570, 210, 118, fin)
        pen.add(rect(tx - 30, 190, 60, 36, fill=fin[3], stroke=OUTLINE, stroke_width=4))
        # huge shoulder plates
        for side in (-1, 1):
            sx = tx + side * 210
            pen.plate([(sx - 95, 200), (sx + 95, 196), (sx + side * 30 + 90, 320), (sx - 90 + side * 30, 330)], fin)
            pen.add(rect(sx - 50, 250, 100, 10, fill=fin[5]))
        # the cannon arm to the left
        pen.limb((tx - 210, 300), (tx - 280, 420), 100, 90, fin)
        cyl = [(20, 400), (420, 380), (440, 520), (30, 535)]
        pen.plate(cyl, fin, 0.95)
        pen.add(rect(30, 430, 380, 16, fill=fin[3], opacity=0.7))
        for k in range(5):
            pen.add(rect(120 + k * 55, 392, 10, 132, fill=fin[3], opacity=0.6))
        pen.add(ellipse(30, 467, 26, 70, fill=fin[3], stroke=OUTLINE, stroke_width=5))
        pen.add(ellipse(30, 467, 14, 44, fill=fin[4], opacity=0.9))
        if name == "winter":
            for sx in (tx - 210, tx + 210):
                pen.add(path("M%s,%s q%s,-22 %s,-4 z" % (f(sx - 95), f(202), f(95), f(190)), fill="#ffffff", stroke="#c9d8f0", stroke_width=2))
            pen.add(path("M%s,%s q%s,-20 %s,-2 z" % (f(24), f(402), f(200), f(396)), fill="#ffffff", stroke="#c9d8f0", stroke_width=2))
            pen.add(poly([(tx - 120, 222), (tx + 120, 222), (tx + 90, 262), (tx - 90, 262)], fill=fin[5], stroke=OUTLINE, stroke_width=3))
            pen.add(poly([(tx + 60, 250), (tx + 100, 250), (tx + 130, 380), (tx + 96, 386)], fill=fin[5], stroke=OUTLINE, stroke_width=3))
    head(pen, name, hcx, hcy, size_w, size_h, t, fin)
    return pen


# The gate's light behind the robot catches its outline: a thin bright rim on the left, right and
# upper edges, cut from the picture's own alpha.
RIM = (
    "<filter id='rim' x='-5%' y='-5%' width='110%' height='110%' color-interpolation-filters='sRGB'>"
    "<feOffset in='SourceAlpha' dx='5' dy='0' result='r'/><feComposite in='SourceAlpha' in2='r' operator='out' result='el'/>"
    "<feOffset in='SourceAlpha' dx='-4' dy='0' result='l'/><feComposite in='SourceAlpha' in2='l' operator='out' result='er'/>"
    "<feOffset in='SourceAlpha' dx='0' dy='4' result='d'/><feComposite in='SourceAlpha' in2='d' operator='out' result='et'/>"
    "<feMerge result='edge'><feMergeNode in='el'/><feMergeNode in='er'/><feMergeNode in='et'/></feMerge>"
    "<feGaussianBlur in='edge' stdDeviation='1.2' result='soft'/>"
    "<feComposite in='soft' in2='SourceAlpha' operator='in' result='inside'/>"
    "<feFlood flood-color='#d8f6ff' flood-opacity='0.85'/><feComposite in2='inside' operator='in' result='lit'/>"
    "<feMerge><feMergeNode in='SourceGraphic'/><feMergeNode in='lit'/></feMerge></filter>"
)


GLOW = (
    "<filter id='glow' x='-50%' y='-20%' width='200%' height='140%'>"
    "<feGaussianBlur in='SourceGraphic' stdDeviation='4' result='b'/>"
    "<feMerge><feMergeNode in='b'/><feMergeNode in='b'/><feMergeNode in='SourceGraphic'/></feMerge></filter>"
)
RIM += GLOW


def lit(pen):
    return "<g filter='url(#rim)'>%s</g>" % "".join(pen.body)


def body(name):
    x, y, w, h, *_ = BOTS[name]
    pen = draw(name, 0.0)
    return svg(w, h, lit(pen), "".join(pen.defs) + RIM)


def turn_of(i, looks):
    return i / (looks - 1) * 2 - 1


def look_sheet(name):
    x, y, w, h, (hx, hy, hw, hh), cols, looks = BOTS[name]
    rows = (looks + cols - 1) // cols
    parts, defs = [], []
    for i in range(looks):
        pen = draw(name, turn_of(i, looks))
        pen.prefix = "c%d" % i
        cx, cy = (i % cols) * hw, (i // cols) * hh
        # rename this cell's gradients so the cells do not share ids
        body_ = lit(pen).replace("url(#g", "url(#c%dg" % i)
        defs.append("".join(pen.defs).replace("id='g", "id='c%dg" % i))
        parts.append("<svg x='%d' y='%d' width='%d' height='%d' viewBox='%d %d %d %d' overflow='hidden'>%s</svg>"
                     % (cx, cy, hw, hh, hx, hy, hw, hh, body_))
    return svg(cols * hw, rows * hh, "".join(parts), "".join(defs) + RIM)


def face(name):
    x, y, w, h, (hx, hy, hw, hh), cols, looks = BOTS[name]
    pen = draw(name, -0.25, head_only=True)
    side = min(hw, hh) * 0.95
    cx, cy = hx + hw / 2, hy + hh / 2 + side * 0.06
    return svg(128, 128, lit(pen), "".join(pen.defs) + RIM, view=(cx - side / 2, cy - side / 2, side, side))
