#!/usr/bin/python3
"""Writes tests/fixtures/decoder/qwen3_tiny.safetensors: a tiny Qwen3 decoder in the writer's
tensor layout (affine-quantized projections and embedding, bf16 scales and biases, LoRA shares
on a few projections), a prompt with a run of audio placeholders, audio rows to put in their
place, and what a float64 torch reference of the Qwen3 decoder gives for them:

  logits        (P, V)  the scores of every prompt position
  logits_bare   (P, V)  the same with the LoRA shares taken off
  greedy        (G,)    greedy tokens, recomputed in full at every step (no cache)
  greedy_lp     (G,)    their log-probabilities
  greedy_bare, greedy_bare_lp  the same in bare mode

The reference follows the public model's definition (RMS norms with per-head q/k norms,
rotate-half rotary embedding, grouped-query attention with a causal mask, SwiGLU, tied output
projection). It dequantizes the packed codes itself. The final norm is scaled so that the
greedy tokens win by clear margins. Run from anywhere:
    /usr/bin/python3 services/engine/tools/decoder_goldens.py
"""

import json
import pathlib
import struct

import numpy as np
import torch

SEED = 11
HIDDEN, HEAD, Q_HEADS, KV_HEADS, INTER, VOCAB, LAYERS, RANK = 128, 32, 4, 2, 192, 384, 2, 4
EPS, BASE = 1e-6, 1000000.0
PLACEHOLDER = 11
PROMPT = [3, 17, 250, 9, 11, 11, 11, 11, 11, 42, 300, 5, 77]
STEPS = 8
# Bits per projection: mixed widths, as one file may hold them.
BITS = {"self_attn.q_proj": 8, "self_attn.k_proj": 8, "self_attn.v_proj": 4, "self_attn.o_proj": 8,
        "mlp.gate_proj": 4, "mlp.up_proj": 4, "mlp.down_proj": 8}
EMBED_BITS = 6
SHAPES = {"self_attn.q_proj": (Q_HEADS * HEAD, HIDDEN), "self_attn.k_proj": (KV_HEADS * HEAD, HIDDEN),
          "self_attn.v_proj": (KV_HEADS * HEAD, HIDDEN), "self_attn.o_proj": (HIDDEN, Q_HEADS * HEAD),
          "mlp.gate_proj": (INTER, HIDDEN), "mlp.up_proj": (INTER, HIDDEN), "mlp.down_proj": (HIDDEN, INTER)}
SHARES = {(0, "self_attn.q_proj"), (0, "mlp.gate_proj"), (0, "mlp.down_proj"), (1, "self_attn.v_proj"),
          (1, "self_attn.o_proj"), (1, "mlp.up_proj")}

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "decoder" / "qwen3_tiny.safetensors"

rng = np.random.default_rng(SEED)


def bf16_bits(a):
    """float32 array to bfloat16 bit patterns, round to nearest even."""
    u = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    r = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)
    return r


def from_bf16(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def quantize(w, bits):
    """Affine quantization in groups of 64: codes, bf16 scales and biases (min-max, any
    valid codes will do: the reference reads back what is stored)."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // 64, 64)
    lo, hi = g.min(axis=2), g.max(axis=2)
    levels = (1 << bits) - 1
    scale = from_bf16(bf16_bits(np.maximum((hi - lo) / levels, 1e-7)))
    bias = from_bf16(bf16_bits(lo))
    q = np.clip(np.rint((g - bias[..., None]) / scale[..., None]), 0, levels).astype(np.uint8)
    return q.reshape(rows, cols), bf16_bits(scale), bf16_bits(bias)


def pack(codes, bits):
    """Codes of each row as one little-endian bit stream in u32 words."""
    rows, cols = codes.shape
    stream = ((codes[..., None].astype(np.uint32) >> np.arange(bits, dtype=np.uint32)) & 1).astype(np.uint8)
    packed = np.packbits(stream.reshape(rows, cols * bits), axis=1, bitorder="little")
    return packed.view("<u4").reshape(rows, cols * bits // 32)


def dequantize(codes, scales, biases):
    rows, cols = codes.shape
    s = from_bf16(scales).astype(np.float64)
    b = from_bf16(biases).astype(np.float64)
    return (codes.reshape(rows, cols // 64, 64) * s[..., None] + b[..., None]).reshape(rows, cols)


tensors = {}  # name -> (dtype name, shape, bytes)


def put(name, dtype, array):
    array = np.ascontiguousarray(array)
    tensors[name] = (dtype, list(array.shape), array.tobytes())


def put_quantized(stem, w, bits):
    codes, scales, biases = quantize(w.astype(np.float32), bits)
    put(stem + ".weight", "U32", pack(codes, bits))
    put(stem + ".scales", "BF16", scales)
    put(stem + ".biases", "BF16", biases)
    return torch.tensor(dequantize(codes, scales, biases), dtype=torch.float64)


def put_bf16(name, a):
    bits = bf16_bits(a)
    put(name, "BF16", bits)
    return torch.tensor(from_bf16(bits).astype(np.float64), dtype=torch.float64)


embed = put_quantized("model.embed_tokens", rng.normal(0, 0.15, (VOCAB, HIDDEN)), EMBED_BITS)
layers = []
for i in range(LAYERS):
    pre = f"model.layers.{i}."
    layer = {}
    for name, (rows, cols) in SHAPES.items():
        layer[name] = put_quantized(pre + name, rng.normal(0, 1.0 / np.sqrt(cols), (rows, cols)), BITS[name])
        if (i, name) in SHARES:
            a = put_bf16(f"lora.{pre}{name}.weight.a", rng.normal(0, 0.3, (RANK, cols)))
            b = put_bf16(f"lora.{pre}{name}.weight.b", rng.normal(0, 0.3 / np.sqrt(RANK), (rows, RANK)))
            layer[name + ".share"] = (a, b)
    layer["q_norm"] = put_bf16(pre + "self_attn.q_norm.weight", rng.uniform(0.8, 1.2, HEAD))
    layer["k_norm"] = put_bf16(pre + "self_attn.k_norm.weight", rng.uniform(0.8, 1.2, HEAD))
    layer["in_norm"] = put_bf16(pre + "input_layernorm.weight", rng.uniform(0.8, 1.2, HIDDEN))
    layer["post_norm"] = put_bf16(pre + "post_attention_layernorm.weight", rng.uniform(0.8, 1.2, HIDDEN))
    layers.append(layer)
final_norm = put_bf16("model.norm.weight", rng.uniform(8.0, 10.0, HIDDEN))
audio = rng.normal(0, 1.0, (PROMPT.count(PLACEHOLDER), HIDDEN)).astype(np.float32)
put("audio", "F32", audio)
put("prompt", "I32", np.array(PROMPT, dtype=np.int32))


def rms_norm(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def rope(x, start):
    # x: (heads, L, D); rotate-half layout, positions start, start + 1, ...
    d = x.shape[-1]
    inv = 1.0 / (BASE ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
    pos = torch.arange(start, start + x.shape[1], dtype=torch.float64)
    freqs = torch.outer(pos, inv)
    emb = torch.cat([freqs, freqs], dim=-1)
    half = d // 2
    rotated = torch.cat([-x[..., half:], x[..., :half]], dim=-1)
    return x * emb.cos() + rotated * emb.sin()


def linear(x, layer, name, bare):
    y = x @ layer[name].T
    share = layer.get(name + ".share")
    if bare and share is not None:
        a, b = share
        y = y - (x @ a.T) @ b.T
    return y


def forward(x, bare):
    """Hidden states (L, HIDDEN) through the decoder; returns the logits (L, VOCAB)."""
    n = x.shape[0]
    causal = torch.triu(torch.full((n, n), float("-inf"), dtype=torch.float64), diagonal=1)
    group = Q_HEADS // KV_HEADS
    for layer in layers:
        h = rms_norm(x, layer["in_norm"])
        q = linear(h, layer, "self_attn.q_proj", bare).view(n, Q_HEADS, HEAD)
        k = linear(h, layer, "self_attn.k_proj", bare).view(n, KV_HEADS, HEAD)
        v = linear(h, layer, "self_attn.v_proj", bare).view(n, KV_HEADS, HEAD)
        q = rope(rms_norm(q, layer["q_norm"]).transpose(0, 1), 0)
        k = rope(rms_norm(k, layer["k_norm"]).transpose(0, 1), 0)
        v = v.transpose(0, 1)
        k = k.repeat_interleave(group, dim=0)
        v = v.repeat_interleave(group, dim=0)
        scores = q @ k.transpose(1, 2) / np.sqrt(HEAD) + causal
        attn = torch.softmax(scores, dim=-1) @ v
        x = x + linear(attn.transpose(0, 1).reshape(n, Q_HEADS * HEAD), layer, "self_attn.o_proj", bare)
        h = rms_norm(x, layer["post_norm"])
        gate = linear(h, layer, "mlp.gate_proj", bare)
        up = linear(h, layer, "mlp.up_proj", bare)
        x = x + linear(torch.nn.functional.silu(gate) * up, layer, "mlp.down_proj", bare)
    return rms_norm(x, final_norm) @ embed.T


def prompt_states():
    first = PROMPT.index(PLACEHOLDER)
    rows = embed[torch.tensor(PROMPT)].clone()
    rows[first:first + audio.shape[0]] = torch.tensor(audio, dtype=torch.float64)
    return rows


def greedy(bare):
    x = prompt_states()
    tokens, lps, margins = [], [], []
    for _ in range(STEPS):
        scores = forward(x, bare)[-1]
        top = torch.topk(scores, 2).values
        margins.append(float(top[0] - top[1]))
        token = int(torch.argmax(scores))
        tokens.append(token)
        lps.append(float(torch.log_softmax(scores, dim=-1)[token]))
        x = torch.cat([x, embed[token:token + 1]], dim=0)
    return tokens, lps, min(margins)


logits = forward(prompt_states(), False)
logits_bare = forward(prompt_states(), True)
tokens, lps, margin = greedy(False)
tokens_bare, lps_bare, margin_bare = greedy(True)
assert tokens != tokens_bare, "the shares should change the greedy tokens"
assert min(margin, margin_bare) > 0.05, f"greedy margins too small: {margin}, {margin_bare}"
put("logits", "F32", logits.numpy().astype(np.float32))
put("logits_bare", "F32", logits_bare.numpy().astype(np.float32))
put("greedy", "I32", np.array(tokens, dtype=np.int32))
put("greedy_lp", "F32", np.array(lps, dtype=np.float32))
put("greedy_bare", "I32", np.array(tokens_bare, dtype=np.int32))
put("greedy_bare_lp", "F32", np.array(lps_bare, dtype=np.float32))

header = {"__metadata__": {"made_by": "tools/decoder_goldens.py", "seed": str(SEED)}}
offset = 0
blobs = []
for name in sorted(tensors, key=lambda n: (tensors[n][0] not in ("U32", "F32", "I32"), n)):
    dtype, shape, data = tensors[name]
    header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
    offset += len(data)
    blobs.append(data)
text = json.dumps(header, separators=(",", ":")).encode()
text += b" " * ((8 - len(text) % 8) % 8)
OUT.parent.mkdir(parents=True, exist_ok=True)
OUT.write_bytes(struct.pack("<Q", len(text)) + text + b"".join(blobs))
print(f"wrote {OUT} ({OUT.stat().st_size} bytes); greedy {tokens}, bare {tokens_bare}; "
      f"margins {margin:.3f}, {margin_bare:.3f}")
