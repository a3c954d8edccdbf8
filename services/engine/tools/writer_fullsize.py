#!/usr/bin/python3
"""Writes full-size random-weight files of the writer for the benchmarks (never commit them):

  --writer PATH   a built writer file as the builder writes it at 8/8/16: the 28 decoder layers
                  at hidden 2048 (16 query and 8 key/value heads of 128, intermediate 6144) and
                  the 151936 × 2048 embedding affine-quantized to 8 bits with bf16 scales and
                  biases, the 24-layer audio encoder (width 1024, 480 convolution channels) in
                  plain bf16. About 2.4 GB.
  --base PATH     a bf16 base checkpoint of the same model in the published layout ("thinker."
                  names, convolution kernels as out, in, h, w), the builder's input. About 4 GB.
  --agreeing      with --writer: the same file with every decoder layer's o_proj and down_proj
                  zeroed (zero scales and biases over the same random codes: the kernels compute
                  them all the same, so a step costs what it did). Each position's output is then
                  its own token's embedding, so each generated token follows from the one before
                  and every generation writes the same ids whatever the audio. The final norm's
                  weight is +1 or -1 per channel, chosen so that the ids from the prompt's last
                  one (<asr_text>) are ordinary text for 200 tokens: with the tied output
                  projection and a weight of ones each token's likeliest successor is itself,
                  <asr_text> again, which leaves no text. The ids soon repeat a pair.

The values are random (speed does not depend on them) but of sane size, so activations stay
finite. Run: /usr/bin/python3 services/engine/tools/writer_fullsize.py --writer /tmp/w.safetensors
"""

import argparse
import json
import struct

import numpy as np

HIDDEN, HEADS, KV_HEADS, HEAD, INTER, VOCAB, LAYERS = 2048, 16, 8, 128, 6144, 151936, 28
ANSWER_MARKER, FIRST_SPECIAL = 151672, 151643  # <asr_text>; ids from <|endoftext|> on are special or unused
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


def quantized(stem, rows, cols, zeroed=False, kept=None):
    """zeroed: zero scales and biases; kept: an array of rows × cols 8-bit codes to fill."""
    groups = cols // 64
    scale, bias = (0.0, 0.0) if zeroed else (0.05 / 127.5, -127.5 * 0.05 / 127.5)
    filled = [0]

    def codes(n):
        words = rng.integers(0, 1 << 32, n, dtype=np.uint32)
        if kept is not None:
            flat = kept.reshape(-1)
            flat[filled[0]:filled[0] + 4 * n] = words.view(np.uint8)  # little-endian, column order
            filled[0] += 4 * n
        return words
    yield stem + ".weight", "U32", [rows, cols * BITS // 32], codes
    yield stem + ".scales", "BF16", [rows, groups], lambda n: np.full(n, bf16_of(scale), dtype=np.uint16)
    yield stem + ".biases", "BF16", [rows, groups], lambda n: np.full(n, bf16_of(bias), dtype=np.uint16)


def value_of(bits):
    return np.array([np.uint32(bits) << 16], dtype=np.uint32).view(np.float32)[0]


def agreeing_signs(codes):
    """A weight of +1/-1 per channel for the final norm under which the greedy ids from
    <asr_text> stay below FIRST_SPECIAL for 200 tokens; prints them."""
    scale = value_of(bf16_of(0.05 / 127.5))
    bias = value_of(bf16_of(-127.5 * 0.05 / 127.5))
    table = np.empty(codes.shape, dtype=np.float32)
    for r in range(0, VOCAB, 8192):
        table[r:r + 8192] = codes[r:r + 8192] * np.float32(scale) + np.float32(bias)
    for seed in range(100):
        signs = np.where(np.random.default_rng(1000 + seed).integers(0, 2, HIDDEN) == 1, 1.0, -1.0).astype(np.float32)
        ids, token = [], ANSWER_MARKER
        # The successor depends on the token alone; from a repeated pair on, nothing new comes.
        while len(ids) < 200 and not (len(ids) >= 3 and ids[-1] == ids[-3]):
            token = int(np.argmax(table @ (table[token] * signs)))
            ids.append(token)
        while len(ids) < 200:
            ids.append(ids[-2])
        if max(ids) < FIRST_SPECIAL:
            print(f"final norm signs of seed {1000 + seed}: the ids from <asr_text> begin {ids[:8]}")
            return signs
    raise SystemExit("no final norm weight in 100 tries gives ordinary ids")


def writer_entries(agreeing=False):
    codes = np.empty((VOCAB, HIDDEN), dtype=np.uint8) if agreeing else None
    yield from quantized("model.embed_tokens", VOCAB, HIDDEN, kept=codes)
    for stem, rows, cols in decoder_matrices():
        zeroed = agreeing and stem.endswith(("o_proj", "down_proj"))
        yield from quantized(stem, rows, cols, zeroed=zeroed)
    for name, shape in decoder_vectors():
        if agreeing and name == "model.norm.weight":
            # Written after the embedding (wider elements first), so its codes are there.
            yield name, "BF16", shape, lambda n: np.array([bf16_of(v) for v in agreeing_signs(codes)], dtype=np.uint16)
        else:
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
    parser.add_argument("--agreeing", action="store_true", help="the writer whose text does not depend on the audio")
    args = parser.parse_args()
    if not args.writer and not args.base:
        parser.error("give --writer, --base or both")
    if args.agreeing and not args.writer:
        parser.error("--agreeing needs --writer")
    if args.writer:
        write(args.writer, list(writer_entries(args.agreeing)), {"quant": "affine layers 8 embed 8 encoder 16"})
    if args.base:
        write(args.base, list(base_entries()), {"format": "pt"})


if __name__ == "__main__":
    main()
