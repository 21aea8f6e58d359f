#!/usr/bin/env python3
"""Expected values of the engine's truncated-series arithmetic.

An independent transcription, in Python doubles, of OLUtils::mathLog,
mathExp and chi2Q as the engine defines them (fixed constants, series that
stop after the first term below 1e-4). libm only bounds these functions
within the series' truncation error; the values printed here pin the exact
constants and stopping rules. Output is pasted into
tests/engine/olutils_prob_test.cpp (kSeries).
"""
import math

LN2 = 0.69314718056
E = 2.718281828459
STOP = 0.0001
FACT = [1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800]


def power(x, n):
    r = 1.0
    for _ in range(abs(n)):
        r *= x
    return 1.0 / r if n < 0 else r


def math_log(x):
    if x <= 0:
        return -500.0
    if x == 2:
        return LN2
    f, k = math.frexp(x)
    result = k * LN2
    if f == 0.5:
        return result - LN2
    y = f - 1
    for i in range(1, 11):
        term = power(y, i) / i
        result = result + term if i % 2 == 1 else result - term
        if abs(term) < STOP:
            break
    return result


def math_exp(x):
    if x < 0:
        return 1 / math_exp(-x)
    n = int(x)
    r = x - n
    big = power(E, n)
    s = 0.0
    for i in range(11):
        term = power(r, i) / FACT[i]
        s += term
        if abs(term) < STOP:
            break
    return s * big


def chi2q(x, v):
    m = x / 2
    term = s = math_exp(-m)
    i = 1
    while i < v // 2:
        term = term * m / i
        s += term
        i += 1
    return min(s, 1.0)


if __name__ == "__main__":
    for x in (0.75, 0.3, 1e-9, 12345.6):
        print("{'L', %r, 0, %r}," % (x, math_log(x)))
    for x in (0.5, 2.5, -7.9, 20.0):
        print("{'E', %r, 0, %r}," % (x, math_exp(x)))
    for x, v in ((3.0, 10), (0.5, 2), (60.0, 40)):
        print("{'C', %r, %d, %r}," % (x, v, chi2q(x, v)))
