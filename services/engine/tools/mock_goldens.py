#!/usr/bin/env python3
"""Golden answers of the mock engine for two fixed recordings, computed independently of the
C++ code (zlib's CRC-32, the templates written out again). Writes tests/fixtures/mock/goldens.json."""
import json
import pathlib
import struct
import zlib

TEMPLATES = [
    "Okay so the thing about {N} is that nobody in Port Nubbin uses it the way the tutorial wants you to.",
    "I showed {N} to everyone at lunch and now half the table wants to try the ~new ~game.",
    "The best part is when {N} shows up right at the end and wrecks the whole plan for Charizard.",
    "We were going to meet at {N} on Saturday but then it rained the entire day.",
    "Honestly {N} is way better than people in Asgard give it credit for.",
    "So I had this idea where {N} turns out to be the one who built the ~hole ~think.",
]
FILLERS = ["zara cool", "mira then", "the low keth", "van durra", "sell a moor", "ith ray"]
SWAP = {"a": "e", "e": "a", "i": "e", "o": "a", "u": "o"}

# The two recordings: how each sample is made, and their lengths.
RECORDINGS = {
    "ramp": (lambda i: ((i % 400) - 200) / 1000.0, 4 * 16000 + 3200),
    "pulse": (lambda i: 0.5 if i % 160 == 0 else -0.001, 11 * 16000),
}
TERMS = [  # id, written, samples
    ("a1b2c3d4e5f6", "Kethvan", 0),
    ("ffeeddccbbaa", "Tov Rin", 1),
    ("0123456789ab", "Ola", 2),
]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def seed(samples):
    return zlib.crc32(b"".join(struct.pack("<f", s) for s in samples[:1600])) & 0xFFFFFFFF


def mishear(name):
    chars = list(name)
    for i, c in enumerate(chars):
        if i > 0 and c in SWAP:
            chars[i] = SWAP[c]
            break
    return "".join(chars)


def transcribe(samples, terms):
    target = max(int(len(samples) / 16000 * 2.5), 1)
    s = seed(samples)
    words = []
    c = 0
    while True:
        t = (s + c) % 6
        for w in TEMPLATES[t].split(" "):
            if "{N}" in w:
                if terms:
                    _, written, n = terms[c % len(terms)]
                    w = w.replace("{N}", written if n > 0 else mishear(written))
                else:
                    w = "~" + w.replace("{N}", FILLERS[t]).replace(" ", " ~")
            words.append(w)
        if len(words) >= target:
            break
        c += 1
    text, tokens = "", []
    for w in words:
        for piece in w.split():
            unsure = piece.startswith("~")
            piece = piece.lstrip("~")
            if text:
                text += " "
            start = len(text)
            text += piece
            tokens.append([start, len(text), f32(-2.6) if unsure else f32(-0.07)])
    return {"text": text, "tokens": tokens}


def shortlist(samples, terms):
    s = seed(samples)
    order = sorted(terms, key=lambda t: zlib.crc32(f"{s}{t[0]}".encode()) & 0xFFFFFFFF)
    return [t[0] for t in order]


def enroll(key):
    name = FILLERS[(zlib.crc32(key.encode()) & 0xFFFFFFFF) % 6]
    return name[0].upper() + name[1:].lower() + "."


def main():
    out = {}
    for label, (make, n) in RECORDINGS.items():
        samples = [f32(make(i)) for i in range(n)]
        out[label] = {
            "seed": seed(samples),
            "plain": transcribe(samples, []),
            "with_terms": transcribe(samples, TERMS),
            "shortlist": shortlist(samples, TERMS),
        }
    out["enroll"] = {k: enroll(k) for k in ["a1b2c3d4e5f6_0", "Tov Rin", "ñame_3"]}
    path = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "mock" / "goldens.json"
    path.write_text(json.dumps(out, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
