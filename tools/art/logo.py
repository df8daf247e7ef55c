"""The wordmark: the product name as leaned, chamfered capital outlines in two parts split by a slash."""

from common import f

# Letters on a grid 0..W x 0..64 before leaning: outer outline, then holes, as point lists.
# Stroke weight 15 makes the heavy face; every outer corner is cut by C.
S, C = 15, 7


def letter_q():
    w = 58
    # the tail hooks out past the baseline at the lower right
    outer = [(C, 0), (w - C, 0), (w, C), (w, 50), (w - 5, 55), (w + 6, 68), (w - 10, 68), (w - 15, 64), (C, 64), (0, 64 - C),
             (0, C)]
    hole = [(S, S), (w - S, S), (w - S, 64 - S - 4), (w - S - 4, 64 - S), (S, 64 - S)]
    return w, [outer, hole]


def letter_u():
    w = 56
    return w, [[(0, 0), (S, 0), (S, 64 - S), (w - S, 64 - S), (w - S, 0), (w, 0), (w, 64 - C), (w - C, 64), (C, 64), (0, 64 - C)]]


def letter_a():
    # a steep roof sets it apart from the R's square shoulder
    w = 58
    outer = [(20, 0), (w - 20, 0), (w, 20), (w, 64), (w - S, 64), (w - S, 42), (S, 42), (S, 64), (0, 64), (0, 20)]
    hole = [(S + 8, S), (w - S - 8, S), (w - S, 22), (w - S, 29), (S, 29), (S, 22)]
    return w, [outer, hole]


def letter_r():
    w = 58
    outer = [(0, 0), (w - C, 0), (w, C), (w, 32), (w - 9, 41), (w + 2, 64), (w - S - 2, 64), (w - S - 10, 45), (S, 45), (S, 64),
             (0, 64)]
    hole = [(S, S), (w - S, S), (w - S, 31), (S, 31)]
    return w, [outer, hole]


def letter_v():
    w = 60
    return w, [[(0, 0), (S, 0), (w / 2, 44), (w - S, 0), (w, 0), (w / 2 + 10, 64), (w / 2 - 10, 64)]]


def letter_e():
    w = 50
    return w, [[(C, 0), (w, 0), (w, S - 1), (S, S - 1), (S, 25), (w - 6, 25), (w - 6, 39), (S, 39), (S, 64 - S + 1), (w, 64 - S + 1),
                (w, 64), (C, 64), (0, 64 - C), (0, C)]]


def letter_l():
    w = 48
    return w, [[(0, 0), (S, 0), (S, 64 - S + 1), (w, 64 - S + 1), (w, 64), (C, 64), (0, 64 - C)]]


LEAN = 0.2
TOP, HEIGHT = 16, 64
GAP = 8


def outline(points, dx):
    """One closed outline leaned to the right, moved dx along the baseline."""
    out = []
    for i, (x, y) in enumerate(points):
        lx = dx + x + (HEIGHT - y) * LEAN
        out.append(("M" if i == 0 else "L") + "%s,%s" % (f(lx), f(TOP + y)))
    return "".join(out) + "Z"


def word(letters, x):
    d = []
    for make in letters:
        w, shapes = make()
        d.extend(outline(s, x) for s in shapes)
        x += w + GAP
    return "".join(d), x - GAP


def cuts(x0, x1, step, ident):
    """Narrow clear diagonal cuts, as a mask over one part of the word."""
    bars = []
    x = x0 - 40
    while x < x1 + 40:
        bars.append("<path d='M%s,%s l4,0 l%s,%s l-4,0z' fill='#000'/>" % (f(x), f(TOP - 2), f(-26), f(HEIGHT + 4)))
        x += step
    return ("<mask id='%s' maskUnits='userSpaceOnUse' x='0' y='0' width='600' height='96'>"
            "<rect width='600' height='96' fill='#fff'/>%s</mask>" % (ident, "".join(bars)))


def logo():
    first, end1 = word([letter_q, letter_u, letter_a, letter_r], 14)
    slash_x = end1 + 14
    # the tapered slash: wide at the foot, a point at the top, leaning further than the letters
    slash = "M%s,%s L%s,%s L%s,%s L%s,%s Z" % (
        f(slash_x), f(TOP + HEIGHT + 6), f(slash_x + 16), f(TOP + HEIGHT + 6), f(slash_x + 50), f(TOP - 8), f(slash_x + 44), f(TOP - 8))
    second, end2 = word([letter_v, letter_e, letter_l], slash_x + 50)
    first_cuts = cuts(14, end1, 61, "cut1")
    second_cuts = cuts(slash_x + 50, end2, 57, "cut2")
    return (
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 600 96' width='600' height='96'>"
        "<defs>%s%s<linearGradient id='sl' x1='0' y1='1' x2='0.4' y2='0'>"
        "<stop offset='0' stop-color='#ffffff'/><stop offset='0.5' stop-color='#e4ff9a'/>"
        "<stop offset='1' stop-color='#a8f000'/></linearGradient></defs>"
        "<g transform='translate(%s 0)'>"
        "<path d='%s' fill='#f6f8fa' fill-rule='evenodd' mask='url(#cut1)'/>"
        "<path d='%s' fill='url(#sl)'/>"
        "<path d='%s' fill='#f6f8fa' fill-rule='evenodd' stroke='#c6ff2e' stroke-width='3.6' "
        "stroke-linejoin='miter' mask='url(#cut2)'/></g>"
        "</svg>\n" % (first_cuts, second_cuts, f((600 - end2 - 14 - 4) / 2), first, slash, second)
    )
