#!/usr/bin/env python3
"""Writes the data folder that the offline score's tests score with the mock engine
(tests/fixtures/score/data), and prints the report it must give.

The mock engine's answers are worked out here on their own, from its published rules (the
CRC-32 seed of the first 1600 samples, the six sentence templates, the CRC-32 order of the
shortlist and the one name the pruner keeps of it), so that the user's texts can be made from
the fresh texts with known differences:

  passage 1 (two events, the last counts): the fresh text with " and Kethvan" added, so the
    user kept the name twice (the fresh text has it once) and two words differ; its names also
    hold Asgard marked wrong and a span that runs past the end of the text ("and Kethvan");
  passage 6: the fresh text with Kethvan replaced by Kevin: one word differs and the fresh text
    writes a lexicon name that the user's text does not have;
  passage 2 has a clip of 0.09 s, passage 3 a clip that is gone, passage 4 no clip, and passage
  5 a clip named by a path out of the clips folder: none of them is scored.
"""
import json
import os
import shutil
import struct
import sys
import wave
import zlib

TEMPLATES = [
    "Okay so the thing about {N} is that nobody in Port Nubbin uses it the way the tutorial wants you to.",
    "I showed {N} to everyone at lunch and now half the table wants to try the ~new ~game.",
    "The best part is when {N} shows up right at the end and wrecks the whole plan for Charizard.",
    "We were going to meet at {N} on Saturday but then it rained the entire day.",
    "Honestly {N} is way better than people in Asgard give it credit for.",
    "So I had this idea where {N} turns out to be the one who built the ~hole ~think.",
]

KETH = "a1a1a1a1a1a1"
OLA = "b2b2b2b2b2b2"
STAMP = "2026-01-02T03:04:05.678+00:00"


def pcm(n, salt):
    """n 16-bit samples of a deterministic tone with a little noise."""
    out = []
    state = 0x9E3779B97F4A7C15 ^ salt
    for i in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        noise = ((state >> 40) % 2001) - 1000
        tone = int(6000 * (((i * (3 + salt)) % 64) / 32.0 - 1.0))
        out.append(max(-32768, min(32767, tone + noise)))
    return out


def write_wav(path, samples):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def seed(samples):
    head = samples[:1600]
    return zlib.crc32(struct.pack("<%df" % len(head), *[s / 32768.0 for s in head]))


def fresh(samples, name):
    """The mock's transcription with one name offered (it has a recording)."""
    target = max(int(len(samples) / 16000 * 2.5), 1)
    s = seed(samples)
    words = []
    c = 0
    while True:
        for w in TEMPLATES[(s + c) % 6].split(" "):
            words.append(w.replace("{N}", name))
        if len(words) >= target:
            break
        c += 1
    return " ".join(w.lstrip("~") for w in words)


def first_ranked(samples, ids):
    s = seed(samples)
    return min(ids, key=lambda i: zlib.crc32((str(s) + i).encode()))


def words(text):
    out = []
    for piece in text.split():
        piece = piece.strip(".,!?;:\"'()")
        if piece:
            out.append(piece.lower())
    return out


def name_write(text, name, nth=0, verdict=None, end=None):
    at = -1
    for _ in range(nth + 1):
        at = text.index(name, at + 1)
    return {"entry_id": KETH, "written": name, "start": at, "end": end if end is not None else at + len(name),
            "confidence": 0.9, "verdict": verdict}


def event(page, seq, clip, before, after, names_after, kind="edit"):
    return {"at": STAMP, "kind": kind, "page_id": page, "seq": seq, "clip": clip, "audio_from_s": 0.0,
            "end_s": 3.0, "span": None, "entry_id": None, "before": before, "names_before": [],
            "after": after, "names_after": names_after}


def entry(id_, written, samples):
    return {"id": id_, "written": written, "world": None, "note": None, "samples": samples, "times_written": 0,
            "confirmed": 0, "rejected": 0, "created_at": STAMP}


def main(out):
    shutil.rmtree(out, ignore_errors=True)
    lexicon = os.path.join(out, "lexicon")
    clips = os.path.join(out, "improve", "clips")

    # Kethvan has a recording; Ola has none (the mock would mishear it).
    write_wav(os.path.join(lexicon, KETH, "0.wav"), pcm(8000, 7))
    sample = {"n": 0, "heard_as": "keth van", "seconds": 0.5, "source": "recorded", "created_at": STAMP,
              "quality": None, "cut": None, "unclear": False}
    for id_, written, samples in [(KETH, "Kethvan", [sample]), (OLA, "Ola", [])]:
        os.makedirs(os.path.join(lexicon, id_), exist_ok=True)
        with open(os.path.join(lexicon, id_, "entry.json"), "w") as f:
            json.dump(entry(id_, written, samples), f, indent=1)
            f.write("\n")

    # The first salts whose clips rank Kethvan first, so that the pruner keeps it.
    def clip_ranking_keth(n, salt):
        while first_ranked(pcm(n, salt), [KETH, OLA]) != KETH:
            salt += 1
        return pcm(n, salt)
    p1, p6 = clip_ranking_keth(48000, 1), clip_ranking_keth(16000, 100)
    write_wav(os.path.join(clips, "111111111111_1.wav"), p1)
    write_wav(os.path.join(clips, "222222222222_0.wav"), pcm(1440, 2))
    write_wav(os.path.join(clips, "666666666666_1.wav"), p6)

    fresh1, fresh6 = fresh(p1, "Kethvan"), fresh(p6, "Kethvan")
    assert fresh1.count("Kethvan") == 1 and fresh6.count("Kethvan") == 1
    user1 = fresh1 + " and Kethvan"
    user6 = fresh6.replace("Kethvan", "Kevin")
    # Kept: Kethvan twice, and a span running past the end ("and Kethvan" once); marked
    # wrong: Asgard, which both texts have.
    tail = user1.index("and Kethvan")
    names1 = [name_write(user1, "Kethvan", 0, "right"), name_write(user1, "Kethvan", 1),
              name_write(user1, "Asgard", 0, "wrong"),
              dict(name_write(user1, "Kethvan", 1), start=tail, end=10**6)]
    events = [
        event("111111111111", 1, "111111111111_1.wav", fresh1, "an earlier state", [], "right"),
        event("222222222222", 0, "222222222222_0.wav", "x", "too short", []),
        event("111111111111", 1, "111111111111_1.wav", "an earlier state", user1, names1, "corrected"),
        event("333333333333", 2, "333333333333_2.wav", "x", "its clip is gone", []),
        event("444444444444", 0, None, "x", "no clip", []),
        event("555555555555", 3, "../../lexicon/%s/0.wav" % KETH, "x", "Kethvan by a path", []),
        event("666666666666", 1, "666666666666_1.wav", fresh6, user6, []),
    ]
    with open(os.path.join(out, "improve", "log.jsonl"), "w") as f:
        for e in events:
            f.write(json.dumps(e, separators=(",", ":")) + "\n")

    report = {"corrections": len(events), "cases": 2, "names": 3, "names_right": 1, "overwritten": 1,
              "word_edits": 2 + 1, "words": len(words(user1)) + len(words(user6))}
    print(json.dumps(report, indent=2))
    print("fresh 1:", fresh1, file=sys.stderr)
    print("fresh 6:", fresh6, file=sys.stderr)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    main(os.path.join(here, "..", "tests", "fixtures", "score", "data"))
