#!/usr/bin/python3
"""Writes tests/fixtures/text/opcodes.json: word lists and the opcodes that Python's
difflib.SequenceMatcher (autojunk=False, no junk) gives for them.

The C++ word opcodes are compared against this file. Run from anywhere:
    /usr/bin/python3 services/engine/tools/text_opcodes_goldens.py
"""

import difflib
import json
import pathlib
import random

SEED = 1104
CASES = 300

# Words with repeats, case and normalisation twins, and an empty string: equality is exact.
POOL = ["the", "cat", "sat", "on", "a", "mat", "The", "anna", "Anna", "stra\u00dfe", "strasse",
        "\u00e9", "e\u0301", "", "'s", "\U0001F600", "x", "y"]

# Fixed cases first, then random ones.
FIXED = [
    (["the", "cat", "sat"], ["the", "black", "cat", "sat"]),
    ([], []),
    ([], ["x", "y"]),
    (["x", "y"], []),
    (["a", "b"], ["b", "a"]),
    (["a", "a", "a"], ["a", "a"]),
]


def mutate(rng, words, vocab):
    out = list(words)
    for _ in range(rng.randint(0, 6)):
        action = rng.choice(["insert", "delete", "replace", "move"])
        if action == "insert" or not out:
            out.insert(rng.randint(0, len(out)), rng.choice(vocab))
        elif action == "delete":
            del out[rng.randrange(len(out))]
        elif action == "replace":
            out[rng.randrange(len(out))] = rng.choice(vocab)
        else:
            word = out.pop(rng.randrange(len(out)))
            out.insert(rng.randint(0, len(out)), word)
    return out


def random_case(rng):
    vocab = rng.sample(POOL, rng.randint(1, 8))
    a = [rng.choice(vocab) for _ in range(rng.randint(0, 24))]
    if rng.random() < 0.7:
        b = mutate(rng, a, vocab)
    else:
        b = [rng.choice(vocab) for _ in range(rng.randint(0, 24))]
    return a, b


def main():
    rng = random.Random(SEED)
    pairs = FIXED + [random_case(rng) for _ in range(CASES)]
    lines = []
    for a, b in pairs:
        ops = difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()
        case = {"a": a, "b": b, "opcodes": [list(op) for op in ops]}
        lines.append(json.dumps(case, ensure_ascii=False, separators=(",", ":")))
    target = pathlib.Path(__file__).resolve().parent.parent / "tests/fixtures/text/opcodes.json"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("[\n" + ",\n".join(lines) + "\n]\n", encoding="utf-8")


if __name__ == "__main__":
    main()
