#!/usr/bin/python3
"""Writes tests/fixtures/decoder/lora_merge.safetensors: weights, LoRA factors and scales, and
the merged weights and kept shares that numpy computes for them:

  merged  = bf16(f32(W) + s · f32(B · A))   the factor product summed in float64, rank term after
                                           rank term, then rounded to float32 once
  share_a = bf16(A)
  share_b = bf16(s · f32(B))

with round-to-nearest-even bfloat16. Each case <c> holds <c>.w, <c>.a, <c>.b, <c>.scale and the
three results. Run from anywhere:
    /usr/bin/python3 services/engine/tools/builder_goldens.py
"""

import json
import pathlib
import struct

import numpy as np

SEED = 2107
OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "decoder" / "lora_merge.safetensors"
# name: (out, in, rank, scale, weight type, factor type)
CASES = {"c0": (80, 128, 6, 0.7, "BF16", "F32"), "c1": (48, 64, 3, 2.5, "F32", "BF16"),
         "c2": (32, 96, 1, -1.25, "F16", "F32")}

rng = np.random.default_rng(SEED)


def bf16_bits(a):
    u = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def from_bf16(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def stored(a, kind):
    """(bytes to store, float32 values as stored)."""
    a = np.asarray(a, dtype=np.float32)
    if kind == "BF16":
        bits = bf16_bits(a)
        return bits, from_bf16(bits)
    if kind == "F16":
        h = a.astype(np.float16)
        return h, h.astype(np.float32)
    return a, a


tensors = {}


def put(name, dtype, array):
    array = np.ascontiguousarray(array)
    tensors[name] = (dtype, list(array.shape), array.tobytes())


for name, (out, inp, rank, scale, wtype, ftype) in CASES.items():
    w_raw, w = stored(rng.normal(0, 0.05, (out, inp)), wtype)
    a_raw, a = stored(rng.normal(0, 0.2, (rank, inp)), ftype)
    b_raw, b = stored(rng.normal(0, 0.2, (out, rank)), ftype)
    s = np.float32(scale)
    acc = np.zeros((out, inp), dtype=np.float64)
    for k in range(rank):
        acc += b[:, k:k + 1].astype(np.float64) * a[k:k + 1, :].astype(np.float64)
    merged = bf16_bits(w + s * acc.astype(np.float32))
    put(name + ".w", wtype, w_raw)
    put(name + ".a", ftype, a_raw)
    put(name + ".b", ftype, b_raw)
    put(name + ".scale", "F32", np.array([s], dtype=np.float32))
    put(name + ".merged", "BF16", merged)
    put(name + ".share_a", "BF16", bf16_bits(a))
    put(name + ".share_b", "BF16", bf16_bits(s * b))

header = {"__metadata__": {"made_by": "tools/builder_goldens.py"}}
offset, blobs = 0, []
for name in sorted(tensors, key=lambda n: (tensors[n][0] not in ("F32",), n)):
    dtype, shape, data = tensors[name]
    header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
    offset += len(data)
    blobs.append(data)
text = json.dumps(header, separators=(",", ":")).encode()
text += b" " * ((8 - len(text) % 8) % 8)
OUT.parent.mkdir(parents=True, exist_ok=True)
OUT.write_bytes(struct.pack("<Q", len(text)) + text + b"".join(blobs))
print(f"wrote {OUT} ({OUT.stat().st_size} bytes)")
