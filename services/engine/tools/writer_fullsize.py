#!/usr/bin/python3
"""Writes full-size random-weight files of the writer for the benchmarks (never commit them):

  --writer PATH   a built writer file as the builder writes it at 8/8/16: the 28 decoder layers
                  at hidden 2048 (16 query and 8 key/value heads of 128, intermediate 6144) and
                  the 151936 × 2048 embedding affine-quantized to 8 bits with bf16 scales and
                  biases, the 24-layer audio encoder (width 1024, 480 convolution channels) in
                  plain bf16. About 2.4 GB.
  --base PATH     a bf16 base checkpoint of the same model in the published layout ("thinker."
                  names, convolution kernels as out, in, h, w), the builder's input. About 4 GB.

The values are random (speed does not depend on them) but of sane size, so activations stay
finite. Run: /usr/bin/python3 services/engine/tools/writer_fullsize.py --writer /tmp/w.safetensors
"""

import argparse
import json
import struct

import numpy as np

HIDDEN, HEADS, KV_HEADS, HEAD, INTER, VOCAB, LAYERS = 2048, 16, 8, 128, 6144, 151936, 28
ENC, ENC_FFN, ENC_LAYERS, CONV, MELS = 1024, 4096, 24, 480, 128
BITS = 8

rng = np.random.default_rng(1)
# A pool of bf16 bit patterns of normal(0, 0.02) values that large tensors are cut from.
POOL = ((rng.normal(0, 0.02, 1 << 22).astype(np.float32).view(np.uint32) + 0x8000) >> 16).astype(np.uint16)


def bf16_of(value):
    return np.uint16((np.float32(value).view(np.uint32) + 0x8000) >> 16)


def decoder_matrices():
    for i in range(LAYERS):
        pre = f"model.layers.{i}."
        yield pre + "self_attn.q_proj", HEADS * HEAD, HIDDEN
        yield pre + "self_attn.k_proj", KV_HEADS * HEAD, HIDDEN
        yield pre + "self_attn.v_proj", KV_HEADS * HEAD, HIDDEN
        yield pre + "self_attn.o_proj", HIDDEN, HEADS * HEAD
        yield pre + "mlp.gate_proj", INTER, HIDDEN
        yield pre + "mlp.up_proj", INTER, HIDDEN
        yield pre + "mlp.down_proj", HIDDEN, INTER


def decoder_vectors():
    for i in range(LAYERS):
        pre = f"model.layers.{i}."
        yield pre + "self_attn.q_norm.weight", [HEAD]
        yield pre + "self_attn.k_norm.weight", [HEAD]
        yield pre + "input_layernorm.weight", [HIDDEN]
        yield pre + "post_attention_layernorm.weight", [HIDDEN]
    yield "model.norm.weight", [HIDDEN]


def encoder_tensors(published):
    """(name, shape, kind) of the audio encoder in bf16; kind "ones" for norm weights."""
    def kernel(out, inp):
        return [out, inp, 3, 3] if published else [out, 3, 3, inp]
    yield "audio_tower.conv2d1.weight", kernel(CONV, 1), "random"
    yield "audio_tower.conv2d2.weight", kernel(CONV, CONV), "random"
    yield "audio_tower.conv2d3.weight", kernel(CONV, CONV), "random"
    for c in (1, 2, 3):
        yield f"audio_tower.conv2d{c}.bias", [CONV], "random"
    yield "audio_tower.conv_out.weight", [ENC, CONV * (MELS // 8)], "random"
    for i in range(ENC_LAYERS):
        pre = f"audio_tower.layers.{i}."
        for p in ("q_proj", "k_proj", "v_proj", "out_proj"):
            yield pre + f"self_attn.{p}.weight", [ENC, ENC], "random"
            yield pre + f"self_attn.{p}.bias", [ENC], "random"
        yield pre + "self_attn_layer_norm.weight", [ENC], "ones"
        yield pre + "self_attn_layer_norm.bias", [ENC], "random"
        yield pre + "fc1.weight", [ENC_FFN, ENC], "random"
        yield pre + "fc1.bias", [ENC_FFN], "random"
        yield pre + "fc2.weight", [ENC, ENC_FFN], "random"
        yield pre + "fc2.bias", [ENC], "random"
        yield pre + "final_layer_norm.weight", [ENC], "ones"
        yield pre + "final_layer_norm.bias", [ENC], "random"
    yield "audio_tower.ln_post.weight", [ENC], "ones"
    yield "audio_tower.ln_post.bias", [ENC], "random"
    yield "audio_tower.proj1.weight", [ENC, ENC], "random"
    yield "audio_tower.proj1.bias", [ENC], "random"
    yield "audio_tower.proj2.weight", [HIDDEN, ENC], "random"
    yield "audio_tower.proj2.bias", [HIDDEN], "random"


def bf16_data(count, kind):
    if kind == "ones":
        return np.full(count, bf16_of(1.0), dtype=np.uint16)
    out = np.empty(count, dtype=np.uint16)
    at = 0
    while at < count:
        n = min(count - at, POOL.size)
        start = int(rng.integers(0, POOL.size - n + 1))
        out[at:at + n] = POOL[start:start + n]
        at += n
    return out


def write(path, entries, metadata):
    """entries: (name, dtype, shape, make) with make(count) -> numpy array of that many elements."""
    sizes = {"U32": 4, "BF16": 2}
    header = {"__metadata__": metadata}
    offset = 0
    # Wider elements first, so that every tensor stays aligned after the padded header.
    entries = sorted(entries, key=lambda e: (-sizes[e[1]], e[0]))
    for name, dtype, shape, _ in entries:
        n = int(np.prod(shape)) * sizes[dtype]
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for name, dtype, shape, make in entries:
            rows = shape[0]
            per_row = int(np.prod(shape[1:]))
            step = max(1, (64 << 20) // max(1, per_row * sizes[dtype]))
            for r in range(0, rows, step):
                f.write(make(min(step, rows - r) * per_row).tobytes())
    print(f"wrote {path}: {offset / 1e9:.2f} GB of tensors")


def quantized(stem, rows, cols):
    groups = cols // 64
    scale = 0.05 / 127.5
    yield stem + ".weight", "U32", [rows, cols * BITS // 32], lambda n: rng.integers(0, 1 << 32, n, dtype=np.uint32)
    yield stem + ".scales", "BF16", [rows, groups], lambda n: np.full(n, bf16_of(scale), dtype=np.uint16)
    yield stem + ".biases", "BF16", [rows, groups], lambda n: np.full(n, bf16_of(-127.5 * scale), dtype=np.uint16)


def writer_entries():
    yield from quantized("model.embed_tokens", VOCAB, HIDDEN)
    for stem, rows, cols in decoder_matrices():
        yield from quantized(stem, rows, cols)
    for name, shape in decoder_vectors():
        yield name, "BF16", shape, lambda n: bf16_data(n, "ones")
    for name, shape, kind in encoder_tensors(False):
        yield name, "BF16", shape, (lambda k: lambda n: bf16_data(n, k))(kind)


def base_entries():
    pre = "thinker."
    yield pre + "model.embed_tokens.weight", "BF16", [VOCAB, HIDDEN], lambda n: bf16_data(n, "random")
    for stem, rows, cols in decoder_matrices():
        yield pre + stem + ".weight", "BF16", [rows, cols], lambda n: bf16_data(n, "random")
    for name, shape in decoder_vectors():
        yield pre + name, "BF16", shape, lambda n: bf16_data(n, "ones")
    for name, shape, kind in encoder_tensors(True):
        yield pre + name, "BF16", shape, (lambda k: lambda n: bf16_data(n, k))(kind)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--writer", help="path of the built writer file to write")
    parser.add_argument("--base", help="path of the bf16 base checkpoint to write")
    args = parser.parse_args()
    if not args.writer and not args.base:
        parser.error("give --writer, --base or both")
    if args.writer:
        write(args.writer, list(writer_entries()), {"quant": "affine layers 8 embed 8 encoder 16"})
    if args.base:
        write(args.base, list(base_entries()), {"format": "pt"})


if __name__ == "__main__":
    main()
