#!/usr/bin/python3
"""Writes the writer's reference outputs into tests/fixtures/writer/:

- log_mel.safetensors: log-mel features made with torch.stft (periodic Hann window, reflected
  edges) and torchaudio's Slaney mel filter bank (128 bands, 0 to 8000 Hz), all in float64, for
  test clips of several lengths (see CLIPS);
- encoder.safetensors: the output of the public Qwen3-ASR audio tower, written here from the
  model's published semantics in float64 (convolutions in torch's (out, in, height, width)
  layout, the stem flattened channel-major with the mel bin fastest, positions restarting in
  every chunk of 100 frames, attention inside windows of 8 chunks, ln_post, proj1, GELU,
  proj2), over the tiny random-weight writer of tests/support/writer_fixture.cpp.

Weights, audio and mel inputs are not stored: they are remade here from the same hash of tensor
name, seed and index that the C++ fixture uses (fixture_values). Run from anywhere:
    /usr/bin/python3 services/engine/tools/writer_goldens.py
"""

import json
import math
import pathlib
import struct

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "writer"

# Log-mel clips: name, sample count, seed, and how many frames to keep (None: all).
CLIPS = [
    ("short", 4800, 3, None),     # below half a second: zero fill to 8000 samples
    ("odd", 8161, 4, None),       # 51 frames
    ("long", 480000, 5, 40),      # 30 s, 40 frames kept, spread from the first to the last
]

# The encoder fixture: WriterShape{.output_width = 128, .hidden = 128, .heads = 1, .kv_heads = 1}.
SEED = 1
CONV = 8
WIDTH = 128
FFN = 256
LAYERS = 2
OUTPUT = 128
ENCODER_FRAMES = [(850, 7), (250, 8)]  # (mel frames, mel seed)

MASK = (1 << 64) - 1


def fnv1a(s):
    h = 0xCBF29CE484222325
    for c in s.encode():
        h ^= c
        h = (h * 0x100000001B3) & MASK
    return h


def splitmix(z):
    """splitmix64 over a numpy uint64 array (wrapping arithmetic)."""
    z = z + np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def fixture_values(name, n, scale, offset, seed):
    """The C++ fixture_values: offset + scale·(2u - 1), rounded to float32 once."""
    with np.errstate(over="ignore"):
        base = np.uint64(fnv1a(name)) ^ splitmix(np.array([seed], dtype=np.uint64))[0]
        z = splitmix(base + np.arange(n, dtype=np.uint64))
    u = (z >> np.uint64(40)).astype(np.float32) * np.float32(2.0**-24)
    t = np.float32(2.0) * u - np.float32(1.0)
    return (offset + t.astype(np.float64) * scale).astype(np.float32)


def to_bf16(x):
    """float32 to the nearest bfloat16 (ties to even), returned as float32."""
    bits = x.astype(np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16
    return bits.astype(np.uint32).view(np.float32)


def bf16(name, shape, scale, offset=0.0):
    n = int(np.prod(shape))
    return to_bf16(fixture_values(name, n, scale, offset, SEED)).reshape(shape)


def fixture_audio(n, seed):
    noise = fixture_values("audio", n, 1.0, 0.0, seed).astype(np.float64)
    i = np.arange(n, dtype=np.float64)
    env = 0.55 + 0.45 * np.sin(2.0 * math.pi * 0.37 * i / 16000.0)
    tone = 0.3 * np.sin(2.0 * math.pi * 440.0 * i / 16000.0) + 0.15 * np.sin(2.0 * math.pi * 1375.0 * i / 16000.0)
    return (env * tone + 0.05 * noise).astype(np.float32)


def fixture_mel(frames, seed):
    return fixture_values("mel", 128 * frames, 1.5, 0.0, seed).reshape(128, frames)


def save(path, tensors, metadata):
    """A safetensors file of float32 and int32 arrays."""
    header = {"__metadata__": metadata}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        dtype = {np.dtype(np.float32): "F32", np.dtype(np.int32): "I32"}[a.dtype]
        data = a.astype(a.dtype.newbyteorder("<")).tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + b"".join(blobs))


# ---- log-mel ----

def mel_filters():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        fb = torchaudio.functional.melscale_fbanks(
            n_freqs=201, f_min=0.0, f_max=8000.0, n_mels=128, sample_rate=16000, norm="slaney", mel_scale="slaney")
    finally:
        torch.set_default_dtype(old)
    return fb.T  # (128, 201)


def log_mel(samples):
    x = torch.from_numpy(samples.astype(np.float64))
    t = max(len(samples), 8000)
    x = F.pad(x, (0, t - len(samples)))
    window = torch.hann_window(400, periodic=True, dtype=torch.float64)
    spectrum = torch.stft(x, 400, 160, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = spectrum[:, :-1].abs() ** 2  # the last frame (past the end of the signal) is not used
    mel = mel_filters() @ power
    logs = torch.clamp(mel, min=1e-10).log10()
    logs = torch.maximum(logs, logs.max() - 8.0)
    return ((logs + 4.0) / 4.0).numpy()


def log_mel_goldens():
    tensors = {}
    for name, n, seed, keep in CLIPS:
        mel = log_mel(fixture_audio(n, seed))
        frames = mel.shape[1]
        index = np.arange(frames) if keep is None else np.unique(np.linspace(0, frames - 1, keep).round().astype(int))
        tensors[name] = mel[:, index].astype(np.float32)
        tensors[name + ".frames"] = index.astype(np.int32)
        tensors[name + ".samples"] = np.array([n, seed], dtype=np.int32)
    save(OUT / "log_mel.safetensors", tensors, {"reference": "torch.stft + torchaudio slaney fbank, float64"})


# ---- audio encoder ----

def encoder_weights():
    """The fixture's audio-tower weights in the published (torch) layout, as float64."""
    at = "audio_tower."
    w = {}

    def conv(stem, out, inp):
        # Stored by the fixture as (out, height, width, in); torch wants (out, in, height, width).
        k = bf16(stem + ".weight", (out, 3, 3, inp), 1.0 / math.sqrt(9.0 * inp))
        w[stem + ".weight"] = torch.from_numpy(k).double().permute(0, 3, 1, 2).contiguous()
        w[stem + ".bias"] = torch.from_numpy(bf16(stem + ".bias", (out,), 0.05)).double()

    def linear(stem, out, inp, with_bias=True):
        w[stem + ".weight"] = torch.from_numpy(bf16(stem + ".weight", (out, inp), 1.0 / math.sqrt(inp))).double()
        if with_bias:
            w[stem + ".bias"] = torch.from_numpy(bf16(stem + ".bias", (out,), 0.05)).double()

    def norm(stem, n):
        w[stem + ".weight"] = torch.from_numpy(bf16(stem + ".weight", (n,), 0.1, 1.0)).double()
        w[stem + ".bias"] = torch.from_numpy(bf16(stem + ".bias", (n,), 0.05)).double()

    conv(at + "conv2d1", CONV, 1)
    conv(at + "conv2d2", CONV, CONV)
    conv(at + "conv2d3", CONV, CONV)
    linear(at + "conv_out", WIDTH, CONV * 16, with_bias=False)
    for i in range(LAYERS):
        p = f"{at}layers.{i}."
        for proj in ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj"):
            linear(p + proj, WIDTH, WIDTH)
        norm(p + "self_attn_layer_norm", WIDTH)
        linear(p + "fc1", FFN, WIDTH)
        linear(p + "fc2", WIDTH, FFN)
        norm(p + "final_layer_norm", WIDTH)
    norm(at + "ln_post", WIDTH)
    linear(at + "proj1", WIDTH, WIDTH)
    linear(at + "proj2", OUTPUT, WIDTH)
    return w


def sinusoids(length, channels):
    """The audio tower's position table, made as the public model makes it (float32)."""
    increment = np.log(10000) / (channels // 2 - 1)
    inv = torch.exp(-increment * torch.arange(channels // 2).float())
    scaled = torch.arange(length)[:, None] * inv[None, :]
    return torch.cat([torch.sin(scaled), torch.cos(scaled)], dim=1)


def cnn_len(n):
    """Rows one chunk of n frames gives after the three stride-2 convolutions."""
    rest = n % 100
    rows = (rest - 1) // 2 + 1
    return ((rows - 1) // 2 + 1 - 1) // 2 + 1 + (n // 100) * 13


def audio_tower(w, mel):
    at = "audio_tower."
    frames = mel.shape[1]
    count = -(-frames // 100)
    lens = [100] * (count - 1) + [frames - 100 * (count - 1)]
    chunks = torch.from_numpy(mel).double().T.split(lens, dim=0)
    x = torch.nn.utils.rnn.pad_sequence(chunks, batch_first=True).transpose(1, 2).unsqueeze(1)  # (C, 1, 128, Lmax)
    for k in ("conv2d1", "conv2d2", "conv2d3"):
        x = F.gelu(F.conv2d(x, w[at + k + ".weight"], w[at + k + ".bias"], stride=2, padding=1))
    b, c, f, t = x.shape
    x = x.permute(0, 3, 1, 2).reshape(b, t, c * f)  # channel-major, mel bin fastest
    x = x @ w[at + "conv_out.weight"].T
    x = x + sinusoids(1500, WIDTH)[:t].double().unsqueeze(0)
    valid = [cnn_len(n) for n in lens]
    h = torch.cat([x[i, :v] for i, v in enumerate(valid)], dim=0)  # (N, WIDTH)

    span = max(valid) * 8
    bounds = list(range(0, h.shape[0], span)) + [h.shape[0]]
    heads = WIDTH // 64

    def lin(v, stem):
        return v @ w[stem + ".weight"].T + w[stem + ".bias"]

    for i in range(LAYERS):
        p = f"{at}layers.{i}."
        r = h
        y = F.layer_norm(h, (WIDTH,), w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"], 1e-5)
        q = lin(y, p + "self_attn.q_proj") * 64**-0.5
        k = lin(y, p + "self_attn.k_proj")
        v = lin(y, p + "self_attn.v_proj")
        out = torch.empty_like(y)
        for s, e in zip(bounds[:-1], bounds[1:]):
            qs = q[s:e].reshape(e - s, heads, 64).transpose(0, 1)
            ks = k[s:e].reshape(e - s, heads, 64).transpose(0, 1)
            vs = v[s:e].reshape(e - s, heads, 64).transpose(0, 1)
            a = torch.softmax(qs @ ks.transpose(1, 2), dim=-1) @ vs
            out[s:e] = a.transpose(0, 1).reshape(e - s, WIDTH)
        h = r + lin(out, p + "self_attn.out_proj")
        r = h
        y = F.layer_norm(h, (WIDTH,), w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"], 1e-5)
        h = r + lin(F.gelu(lin(y, p + "fc1")), p + "fc2")

    h = F.layer_norm(h, (WIDTH,), w[at + "ln_post.weight"], w[at + "ln_post.bias"], 1e-5)
    h = F.gelu(lin(h, at + "proj1"))
    return lin(h, at + "proj2").numpy()


def encoder_goldens():
    w = encoder_weights()
    tensors = {}
    for frames, seed in ENCODER_FRAMES:
        out = audio_tower(w, fixture_mel(frames, seed))
        tensors[f"frames{frames}"] = out.astype(np.float32)
        tensors[f"frames{frames}.seed"] = np.array([seed], dtype=np.int32)
    save(OUT / "encoder.safetensors", tensors, {"reference": "public Qwen3-ASR audio tower semantics, float64"})


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    log_mel_goldens()
    encoder_goldens()


if __name__ == "__main__":
    main()
