#!/usr/bin/env python3
"""Writes the 129-entry attenuation table of the soft limiter (ApplyGainWithSoftLimiter and
UniversalGainProcessor).

Entry k is the attenuation T at the normalised magnitude k / 32 (0 to 4); the limiter outputs
x (1 - T(|x|)), interpolating linearly between entries. Twelve rows are fixed (ANCHORS). The
entries between them lie on a monotone piecewise-cubic Hermite curve through the rows: tangents
by the Fritsch-Carlson rule, after which the tangents at the knots 0, 32 and 96 are tuned, within
the bounds that keep the curve monotone, so that the reference examples of the limiter
(EXAMPLES) come out exactly. The script checks every example by running the limiter's
arithmetic in single precision, as the C++ code does, and fails if one does not hold.

Usage: gen_soft_limiter_table.py [output path]
"""
import struct
import sys
import textwrap

ANCHORS = [(0, 0.057728), (8, 0.068405), (16, 0.099552), (24, 0.148605), (32, 0.211585),
           (48, 0.358961), (64, 0.500025), (80, 0.605013), (96, 0.670238), (112, 0.715773),
           (120, 0.736454), (128, 0.751238)]
# (processor, gain, input sample, expected output); "frame" is ApplyGainWithSoftLimiter (scale
# gain x 1.1 / 32768, clamped to 0..4), "buffer" is UniversalGainProcessor (gain / 32768).
EXAMPLES = [("frame", 0.97, 1000, 1005), ("frame", 2.0, 16384, 27408),
            ("buffer", 2.0, 16384, 25834), ("frame", 3.0, -32768, -32617)]
# Knot whose tangent is tuned for each example (None: the example depends on a fixed row only).
TUNED_KNOT = [0, 32, None, 96]
DEFAULT_OUT = "media_engine/src/common_audio/soft_limiter_table.cpp"


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def limiter_output(table, processor, gain, sample):
    """One sample through the limiter, every operation rounded to single precision."""
    g = f32(gain)
    if processor == "frame":
        s = f32(f32(g * f32(1.1)) / 32768.0)
        s = min(max(s, 0.0), 4.0)
    else:
        s = f32(g / 32768.0)
    x = f32(sample * s)
    a = f32(abs(x) * 32.0)
    k = int(a)
    if k < 128:
        t = f32(table[k] + f32(f32(table[k + 1] - table[k]) * f32(a - k)))
    else:
        t = table[128]
    y = f32(x * f32(1.0 - t))
    if y > 0:
        return 32767 if y >= 1.0 else int(f32(f32(y * 32767.0) + 0.5))
    return -32768 if y <= -1.0 else int(f32(f32(y * 32768.0) - 0.5))


def limiter_margin(table, processor, gain, sample, expected):
    """Signed distance of the pre-rounding value from the middle of the range that rounds to
    expected: 0 is the safest table."""
    g = f32(gain)
    s = min(max(f32(f32(g * f32(1.1)) / 32768.0), 0.0), 4.0) if processor == "frame" \
        else f32(g / 32768.0)
    x = f32(sample * s)
    a = f32(abs(x) * 32.0)
    k = int(a)
    t = f32(table[k] + f32(f32(table[k + 1] - table[k]) * f32(a - k)))
    y = f32(x * f32(1.0 - t))
    return y * 32767.0 - expected if y > 0 else y * 32768.0 - expected


def fritsch_carlson(xs, ys):
    h = [xs[i + 1] - xs[i] for i in range(len(xs) - 1)]
    delta = [(ys[i + 1] - ys[i]) / h[i] for i in range(len(h))]
    d = [0.0] * len(xs)
    for i in range(1, len(xs) - 1):
        if delta[i - 1] * delta[i] > 0:
            w1 = 2 * h[i] + h[i - 1]
            w2 = h[i] + 2 * h[i - 1]
            d[i] = (w1 + w2) / (w1 / delta[i - 1] + w2 / delta[i])
    for end, (h0, h1, d0, d1) in ((0, (h[0], h[1], delta[0], delta[1])),
                                  (-1, (h[-1], h[-2], delta[-1], delta[-2]))):
        v = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1)
        if v * d0 <= 0:
            v = 0.0
        elif d0 * d1 <= 0 and abs(v) > abs(3 * d0):
            v = 3 * d0
        d[end] = v
    return d, delta


def evaluate(xs, ys, d):
    table = []
    for k in range(129):
        i = max(j for j in range(len(xs) - 1) if xs[j] <= k) if k < 128 else len(xs) - 2
        h = xs[i + 1] - xs[i]
        u = (k - xs[i]) / h
        h00 = 1 - 3 * u * u + 2 * u ** 3
        h10 = u * (1 - u) ** 2
        h01 = 3 * u * u - 2 * u ** 3
        h11 = u * u * (u - 1)
        table.append(f32(h00 * ys[i] + h10 * h * d[i] + h01 * ys[i + 1] + h11 * h * d[i + 1]))
    for x, y in zip(xs, ys):
        table[x] = f32(y)
    return table


def tangent_bounds(knot_index, delta):
    """Tangents in [0, 3 x chord slope] of both neighbouring pieces keep the curve monotone."""
    limits = [3 * delta[j] for j in (knot_index - 1, knot_index) if 0 <= j < len(delta)]
    return 0.0, min(limits)


def build():
    xs = [x for x, _ in ANCHORS]
    ys = [y for _, y in ANCHORS]
    d, delta = fritsch_carlson(xs, ys)
    for example, knot in zip(EXAMPLES, TUNED_KNOT):
        if knot is None:
            continue
        idx = xs.index(knot)
        lo, hi = tangent_bounds(idx, delta)

        def margin(value):
            d[idx] = value
            return limiter_margin(evaluate(xs, ys, d), *example)

        # The margin is monotone in the tangent; bisect for its zero.
        m_lo, m_hi = margin(lo), margin(hi)
        if m_lo * m_hi > 0:
            sys.exit("tangent at knot %d cannot meet example %r" % (knot, example))
        for _ in range(100):
            mid = (lo + hi) / 2
            m_mid = margin(mid)
            if (m_mid > 0) == (m_lo > 0):
                lo, m_lo = mid, m_mid
            else:
                hi = mid
        d[idx] = (lo + hi) / 2
    table = evaluate(xs, ys, d)
    for example in EXAMPLES:
        got = limiter_output(table, *example[:3])
        if got != example[3]:
            sys.exit("example %r gives %d" % (example, got))
    if any(table[k + 1] < table[k] for k in range(128)):
        sys.exit("table is not monotone")
    return table, d


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    table, d = build()
    inputs = ("Inputs: the rows (k: T) " + ", ".join("%d: %g" % a for a in ANCHORS) +
              "; the reference outputs " +
              ", ".join("%s gain %g: %d -> %d" % e for e in EXAMPLES) + ".")
    lines = ["// Generated by tools/audio_tables/gen_soft_limiter_table.py: do not edit."]
    lines += ["// " + line for line in textwrap.wrap(inputs, 97)]
    lines += [
        "#include \"common_audio/soft_limiter.h\"",
        "",
        "namespace TavroRTC {",
        "",
        "const float kSoftLimiterTable[kSoftLimiterTableSize] = {",
    ]
    for row in range(0, 129, 6):
        lines.append("    " + " ".join("%.9gf," % v for v in table[row:row + 6]))
    lines += ["};", "", "}  // namespace TavroRTC", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
