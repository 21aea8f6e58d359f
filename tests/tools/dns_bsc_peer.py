#!/usr/bin/env python3
"""Reference arithmetic of the resolver's per-server statistics.

Reads events on standard input, one per line, and prints the record after
each as one line:

  updtime <seconds>          set the update interval (prints nothing)
  req                        a request was sent
  resp <rtt ms> <sec> <usec> a reply after <rtt> ms arrived at time sec.usec
  tmo <sec> <usec>           a request timed out at time sec.usec

Output fields: rsent ntt ema sigma skip lrtt iema ttm noup nforceupd
utm_sec utm_usec ttp*1e6 (rounded) score ertt deadline_sec deadline_usec,
with score and ertt "-" while the record is skipped or undefined.

Written from the rules in plain Python integers and floats: no 16- or 32-bit
wrap anywhere, so long round trips come out as the rules mean them.
"""

import sys

UND_EMA = 65535
UND_SIGMA = 16383
UND_IEMA = 65535
INF = 2147483647


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def round_ms(us):
    q = (abs(us) + 500) // 1000
    return q if us >= 0 else -q


class Rec:
    def __init__(self):
        self.rsent = self.ntt = 0
        self.ema = UND_EMA
        self.sigma = UND_SIGMA
        self.skip = 0
        self.lrtt = UND_EMA
        self.iema = UND_IEMA
        self.ttm = 1
        self.noup = 0
        self.nforce = 0
        self.utm = (0, 0)

    def updated(self):
        return self.utm != (0, 0)

    def shift(self, o):
        self.ttm = (self.ttm & 0x40000000) | ((self.ttm << 1) & 0x7FFFFFFF) | o

    def interval(self, now):
        m = (now[0] - self.utm[0]) * 1000 + round_ms(now[1]) - round_ms(self.utm[1])
        m = max(0, min(m, 60000))
        if self.iema == UND_IEMA:
            self.iema = m
            return
        s = max(0.5, 0.875 * m / 60000.0)
        self.iema = int(s * self.iema + (1 - s) * m)

    def ttp(self):
        if self.iema == 0:
            w = 30
        else:
            q = 60000 // self.iema
            w = 1 if q == 0 else min(q, 30)
        n = self.ttm.bit_length() - 1
        if n == 0:
            return 0.5
        k = min(w, n)
        return bin(self.ttm & ((1 << k) - 1)).count("1") / k

    def ertt(self):
        return self.ema + 3 * max(self.sigma, 5)

    def score(self):
        p = self.ttp()
        return int(p * self.ertt() + (1 - p) * self.ema + 0.5)

    def deadline(self, updtime):
        if updtime == 0 or self.noup:
            return (INF, INF)
        if self.nforce > 0:
            iv = 0
        elif self.skip:
            iv = updtime * (2 ** self.ema)
        else:
            iv = updtime
        iv = min(iv, 86400)
        return (min(self.utm[0] + iv, 2147483646), self.utm[1])

    def request(self):
        self.rsent += 1
        self.noup = 1
        if self.nforce > 0:
            self.nforce -= 1

    def response(self, updtime, rtt, now):
        if self.rsent == 0:
            self.rsent = 1
        r = min(max(rtt, 0), 65534)
        if (self.ema == UND_EMA and self.sigma == UND_SIGMA) or self.skip or not self.updated():
            before = self.updated()
            self.skip = 0
            self.ema = self.lrtt = r
            self.sigma = 0
            self.shift(0)
            if before:
                self.interval(now)
            self.noup = 0
            self.utm = now
            self.nforce = 8
            return
        diff_us = (now[0] - self.utm[0]) * 1000000 + (now[1] - self.utm[1])
        secs = trunc_div(diff_us, 1000000)
        if self.nforce > 0:
            f, g = 0.875, 0.125
        elif secs <= 0:
            f, g = 0.984375, 0.015625
        elif updtime == 0:
            f, g = 0.9375, 0.0625
        else:
            f = min(max(0.9375 * updtime / secs, 0.75), 0.984375)
            g = 1 - f
        ema, sigma = self.ema, self.sigma
        if self.nforce == 0 and sigma not in (0, UND_SIGMA) and rtt > ema + sigma:
            self.nforce = min(32, 4 * ((rtt - ema) // sigma))
        self.lrtt = r
        e = int(f * ema + g * r)
        self.ema = e
        q = int(f * (sigma * sigma + ema * ema) + g * (r * r))
        var = max(q - e * e, 0)
        s = int(var ** 0.5)
        while s * s > var:
            s -= 1
        while (s + 1) * (s + 1) <= var:
            s += 1
        self.sigma = min(s, 16382)
        self.shift(0)
        self.interval(now)
        self.noup = 0
        self.utm = now

    def timeout(self, updtime, now):
        if self.rsent == 0:
            self.rsent = 1
        self.ntt += 1
        self.shift(1)
        self.interval(now)
        if self.skip:
            if self.ema <= 7 and now[0] - self.utm[0] >= updtime * (2 ** self.ema):
                self.ema += 1
        elif self.ttp() > 0.89999997615814208984375:
            self.skip = 1
            self.ema = 0
            self.sigma = UND_SIGMA
            self.lrtt = UND_EMA
        self.noup = 0
        self.utm = now

    def line(self, updtime):
        shown = not self.skip and self.ema != UND_EMA and self.sigma != UND_SIGMA
        d = self.deadline(updtime)
        return " ".join(str(x) for x in (
            self.rsent, self.ntt, self.ema, self.sigma, self.skip, self.lrtt, self.iema, self.ttm, self.noup,
            self.nforce, self.utm[0], self.utm[1], round(self.ttp() * 1e6),
            self.score() if shown else "-", self.ertt() if shown else "-", d[0], d[1]))


def main():
    rec = Rec()
    updtime = 0
    for raw in sys.stdin:
        w = raw.split()
        if not w:
            continue
        if w[0] == "updtime":
            updtime = int(w[1])
            continue
        if w[0] == "req":
            rec.request()
        elif w[0] == "resp":
            rec.response(updtime, int(w[1]), (int(w[2]), int(w[3])))
        elif w[0] == "tmo":
            rec.timeout(updtime, (int(w[1]), int(w[2])))
        else:
            raise SystemExit("bad event: " + raw)
        print(rec.line(updtime))


if __name__ == "__main__":
    main()
