#!/usr/bin/env python3
"""Model of the Bayesian word and combo arithmetic: per word round(count /
M), the Fisher probability, the neutral band and the exclusion, then
Robinson's chi-square combination with scipy's survival function.

Input lines on stdin: "M hamTotal spamTotal", then "word ham spam excluded"
lines, a line "rules p1 p2 ..." (extra probabilities accumulated as rules
are), and "end" per case. Prints one probability per case.
"""
import math, sys
from scipy.stats import chi2

def mround(x):
    i = math.trunc(x)
    return i + 1 if x - i >= 0.5 else i

def fisher(ham, spam, th, ts):
    n1, n2 = min(ham, th), min(spam, ts)
    th = th if th > 0 else 1
    ts = ts if ts > 0 else 1
    n = n1 + n2
    r = (n2 / ts) / ((n2 / ts) + (n1 / th)) if n >= 1 else 0.0
    return min(max((0.225 + n * r) / (n + 0.45), 0.001), 0.999)

def robinson(ps):
    ps = [p for p in ps if abs(0.5 - p) >= 0.1]
    if not ps:
        return 0.5
    n = len(ps)
    h = chi2.sf(-2 * sum(math.log(1 - p) for p in ps), 2 * n)
    s = chi2.sf(-2 * sum(math.log(p) for p in ps), 2 * n)
    return min(max((1 + s - h) / 2, 0.0), 1.0)

lines = sys.stdin.read().split("\n")
i = 0
while i < len(lines) and lines[i]:
    m, th, ts = lines[i].split()
    m = float(m)
    th, ts = mround(float(th) / m), mround(float(ts) / m)
    i += 1
    ps = []
    while not lines[i].startswith("end"):
        f = lines[i].split()
        if f[0] == "rules":
            ps += [float(x) for x in f[1:]]
        else:
            p = fisher(mround(float(f[1]) / m), mround(float(f[2]) / m), th, ts)
            if abs(p - 0.5) > 0.1 and not (p > 0.5 and f[3] == "1"):
                ps.append(p)
        i += 1
    i += 1
    print("%.12f" % robinson(ps))
