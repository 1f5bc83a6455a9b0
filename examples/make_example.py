#!/usr/bin/env python3
"""Writes example.txt: a small, reproducible data set for trying Redfinch out.

Each line is "label idx:1 idx:1 ..." with a label of -1 or 1 and 5 to 40 distinct feature
indices in ascending order. Feature frequencies follow a Zipf-like law, as words in text do, and
part of every line comes from a list of features that lean towards its class, so a naive Bayes
model ranks the lines well but not perfectly. The seed is fixed: running the script again
reproduces the file byte for byte.

Usage: python3 examples/make_example.py [output file]   (default: example.txt beside this script)
"""

import bisect
import itertools
import os
import random
import sys

SEED = 20240611
LINES = 3000
VOCABULARY = 1500  # feature indices 1 .. VOCABULARY
ZIPF_EXPONENT = 1.1
CLASS_SHARE = 0.05  # fraction of a line's features drawn from its class's own leaning
MIN_FEATURES, MAX_FEATURES = 5, 40


def zipf_sampler(rng, indices):
    """Returns a function that draws from indices, the first one the most frequent."""
    weights = [1.0 / (rank + 1) ** ZIPF_EXPONENT for rank in range(len(indices))]
    cumulative = list(itertools.accumulate(weights))
    total = cumulative[-1]

    def draw():
        return indices[bisect.bisect_left(cumulative, rng.random() * total)]

    return draw


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "example.txt")
    rng = random.Random(SEED)

    # One shared frequency order and one per class; the class orders differ from the shared one,
    # so some features are common in one class and rare in the other.
    def shuffled():
        order = list(range(1, VOCABULARY + 1))
        rng.shuffle(order)
        return order

    shared = zipf_sampler(rng, shuffled())
    leaning = {1: zipf_sampler(rng, shuffled()), -1: zipf_sampler(rng, shuffled())}

    lines = []
    for _ in range(LINES):
        label = rng.choice((-1, 1))
        wanted = rng.randint(MIN_FEATURES, MAX_FEATURES)
        features = set()
        while len(features) < wanted:
            draw = leaning[label] if rng.random() < CLASS_SHARE else shared
            features.add(draw())
        tokens = " ".join(f"{index}:1" for index in sorted(features))
        lines.append(f"{label} {tokens}\n")

    # Cross-validation cuts the file into contiguous folds and needs both classes in each one.
    for folds in (5, 10, 20):
        for i in range(folds):
            fold = lines[i * LINES // folds : (i + 1) * LINES // folds]
            assert {line.split(" ", 1)[0] for line in fold} == {"-1", "1"}, (folds, i)

    with open(path, "w", newline="\n") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
