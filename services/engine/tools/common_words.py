#!/usr/bin/python3
"""Writes quillfen/names/data/common-words.txt, the common-word list that the name suggestions embed,
and quillfen/names/data/common-words.NOTICE, SCOWL's copyright and permission notice.

The words come from SCOWL (Debian package scowl; a build-time tool only):
  - the two most common sizes, 10 and 20, of the "words" and "abbreviations" lists in full;
  - the abbreviations and acronyms of sizes 35 and 40 (tv, dr);
  - from size 35, the words written in capitals (OK) and the words that are a regular
    inflection or derivation of a size-10/20 word (colder, coldly) or a compound of two of them
    (internet, armchair).
Every word is put in lower case and kept when it is made of the letters a to z only and is 2 to
18 letters long. Personal names, a few proper nouns, the weekday names and the month names other
than may are then removed, as is every word given with --drop (the committed list was written
with two such words dropped), and the rest is written one word a line, sorted in byte order.

Run from anywhere, with scowl installed (apt-get install scowl):
    /usr/bin/python3 services/engine/tools/common_words.py [--scowl /usr/share/dict/scowl] [--drop WORD ...]
"""

import argparse
import gzip
import pathlib
import re
import sys

ENGINE = pathlib.Path(__file__).resolve().parent.parent
OUT = ENGINE / "quillfen" / "names" / "data" / "common-words.txt"
NOTICE = ENGINE / "quillfen" / "names" / "data" / "common-words.NOTICE"
README = pathlib.Path("/usr/share/doc/scowl/README.gz")

WORD = re.compile(r"[a-z]{2,18}")
SPELLINGS = ("english", "american")

# Regular endings: (ending, what replaces it on the base word).
ENDINGS = [
    ("s", ""), ("es", ""), ("ies", "y"), ("ed", ""), ("ed", "e"), ("ied", "y"), ("ing", ""),
    ("ing", "e"), ("er", ""), ("er", "e"), ("ier", "y"), ("est", ""), ("est", "e"),
    ("iest", "y"), ("ly", ""), ("ily", "y"), ("ness", ""), ("iness", "y"), ("ers", ""),
    ("ers", "e"), ("ings", ""), ("ment", ""), ("ments", ""), ("ful", ""), ("less", ""),
]
# Endings after a doubled final consonant (stopped, bigger).
DOUBLING = ("ed", "ing", "er", "est", "ers")

WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
            "mon", "tue", "tues", "thu", "thur", "thurs", "fri"]
MONTHS = ["january", "february", "march", "april", "june", "july", "august", "september",
          "october", "november", "december", "jan", "feb", "apr", "jun", "jul", "aug", "sep",
          "sept", "oct", "nov"]
# Words that SCOWL also lists as ordinary words but that are mostly met as a person's name, or
# as a proper noun, in running text.
NAMES = [
    "bob", "cooper", "cox", "fisher", "god", "grimes", "harry", "hays", "hicks", "ira", "maria",
    "martin", "mike", "patty", "peter", "peters", "sally", "sears", "smith", "snider", "stokes",
    "wright",
]


def read_size(scowl, category, size):
    words = set()
    for spelling in SPELLINGS:
        path = scowl / f"{spelling}-{category}.{size}"
        if not path.exists():
            continue
        for line in path.read_text(encoding="utf-8").splitlines():
            word = line.strip()
            if word:
                words.add(word)
    return words


def fit(words):
    return {w.lower() for w in words if WORD.fullmatch(w.lower())}


def bases(word):
    for ending, replacement in ENDINGS:
        if word.endswith(ending) and len(word) > len(ending) + 1:
            yield word[: -len(ending)] + replacement
    for ending in DOUBLING:
        stem = word[: -len(ending)]
        if word.endswith(ending) and len(stem) > 2 and stem[-1] == stem[-2]:
            yield stem[:-1]


def built_from(word, common):
    if any(base in common for base in bases(word)):
        return True
    return any(word[:i] in common and word[i:] in common for i in range(3, len(word) - 2))


def notice():
    """SCOWL's own copyright, sources and credits section, as its README gives it."""
    lines = gzip.decompress(README.read_bytes()).decode("utf-8").splitlines()
    start = lines.index("COPYRIGHT, SOURCES, and CREDITS:")
    end = next(i for i in range(start + 1, len(lines)) if re.fullmatch(r"[A-Z][A-Z ,]*:", lines[i]))
    return "\n".join(lines[start:end]).rstrip() + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scowl", type=pathlib.Path, default=pathlib.Path("/usr/share/dict/scowl"))
    parser.add_argument("--drop", nargs="*", default=[], metavar="WORD", help="words to leave out")
    args = parser.parse_args()
    if not (args.scowl / "english-words.10").exists():
        sys.exit(f"no SCOWL lists in {args.scowl} (apt-get install scowl)")

    common = set()
    for size in (10, 20):
        common |= fit(read_size(args.scowl, "words", size))
        common |= fit(read_size(args.scowl, "abbreviations", size))

    small_words = read_size(args.scowl, "words", 35)
    extra = fit(read_size(args.scowl, "abbreviations", 35) | read_size(args.scowl, "abbreviations", 40))
    extra |= fit(w for w in small_words if w.isupper())
    extra |= {w for w in fit(w for w in small_words if w.islower()) if built_from(w, common)}

    words = (common | extra) - set(WEEKDAYS) - set(MONTHS) - set(NAMES) - set(args.drop)
    text = "".join(w + "\n" for w in sorted(words, key=lambda w: w.encode()))

    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(text, encoding="ascii", newline="\n")
    NOTICE.write_text(
        "common-words.txt is derived from SCOWL (Spell Checker Oriented Word Lists) as packaged\n"
        "by Debian (scowl 2020.12.07), by tools/common_words.py. From SCOWL's README:\n\n"
        + notice(),
        encoding="utf-8", newline="\n")
    print(f"{OUT}: {len(words)} words, {len(text.encode())} bytes")


if __name__ == "__main__":
    main()
