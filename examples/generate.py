#!/usr/bin/env python3
"""Writes the two example value files, index.txt and volatility.txt.

index.txt is about twelve years of daily closes of an invented stock index:
a random walk with a small upward drift whose daily volatility follows a
GJR-GARCH(1,1) process, so that calm stretches alternate with turbulent ones
and falls raise the volatility more than rises do.

volatility.txt is an invented volatility index for the same days: the
annualised volatility of the index in percent, smoothed a little as a market
quote would be, with some day-to-day noise. It is multiplied by 25 so that it
fills the lower half of the range of the index: the program scales both
series together, and an unscaled volatility of 10 to 60 would be a flat line
at the bottom of the picture.

The seed is fixed, so running this again rewrites the same files.
Usage: python3 examples/generate.py   (from anywhere; writes next to itself)
"""

import math
import os
import random

SEED = 1
DAYS = 3000
START = 1000.0
DRIFT = 0.00035          # mean daily log return (about 9 % a year)
OMEGA = 0.0000012        # GJR-GARCH(1,1) parameters for the daily variance
ALPHA = 0.025
GAMMA = 0.13
BETA = 0.9
VOL_SCALE = 25.0         # see the module comment


def main():
    rng = random.Random(SEED)
    variance = OMEGA / (1.0 - ALPHA - GAMMA / 2.0 - BETA)
    level = START
    quote = math.sqrt(252.0 * variance) * 100.0
    index, volatility = [], []
    for _ in range(DAYS):
        shock = rng.gauss(0.0, 1.0)
        ret = DRIFT - variance / 2.0 + math.sqrt(variance) * shock
        level *= math.exp(ret)
        down = 1.0 if ret < 0.0 else 0.0
        variance = OMEGA + (ALPHA + GAMMA * down) * ret * ret + BETA * variance
        # A quoted volatility follows the model's own estimate with some lag,
        # stays a few points above it, and has noise of its own.
        target = math.sqrt(252.0 * variance) * 100.0 * 1.15 + 2.0
        quote += 0.35 * (target - quote) + rng.gauss(0.0, 0.35)
        index.append(level)
        volatility.append(quote * VOL_SCALE)

    here = os.path.dirname(os.path.abspath(__file__))
    for name, values in (("index.txt", index), ("volatility.txt", volatility)):
        with open(os.path.join(here, name), "w", newline="\n") as out:
            for value in values:
                out.write("%.2f\n" % value)


if __name__ == "__main__":
    main()
