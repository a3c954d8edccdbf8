#!/usr/bin/python3
"""Reference outputs of the speech encoders on the tiny random-weight fixtures.

Run with Debian's python3 (torch 1.13, torchaudio 0.13.1):

    /usr/bin/python3 tools/speech_goldens.py tests/fixtures/speech

The weights are not read from a file: they are generated here by the same function as
tests/support/speech_fixture.cpp (a value per tensor name and element index), so both sides
hold exactly the same numbers. The phoneme model runs on torchaudio's own wav2vec2_model. For
WavLM the convolutional front end, feature projection, positional convolution and feed-forward
blocks are torchaudio's; the post-LN layers, the gated relative-position bias and the bucket
function are written out here after the published WavLM model. Everything runs in float64 except
the bucket function, which follows the reference's float32 arithmetic.

Writes goldens.json (what each output is) and one little-endian float32 file per output.
"""

import json
import math
import struct
import sys
from pathlib import Path

import torch
import torchaudio
from torchaudio.models.wav2vec2 import components

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def fnv1a(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h ^= b
        h = (h * 0x100000001B3) & MASK
    return h


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def steps(seed, name, n):
    key = fnv1a(name) ^ ((seed * GOLDEN) & MASK)
    return [((mix((key + (i + 1) * GOLDEN) & MASK) >> 11) % 2049) - 1024 for i in range(n)]


def role(name, shape):
    if name.endswith("layer_norm.weight"):
        return 1.0, 0.125
    if name.endswith("gru_rel_pos_const"):
        return 1.0, 0.25
    if name.endswith("weight_g") or name.endswith("original0"):
        return 1.0, 0.5
    if name.endswith("rel_attn_embed.weight"):
        return 0.0, 0.5
    if name.endswith("bias") or name.endswith("masked_spec_embed"):
        return 0.0, 0.0625
    fan_in = 1
    for d in shape[1:]:
        fan_in *= d
    bits = fan_in.bit_length() - 1
    return 0.0, 1.0 / (1 << (bits // 2))


def make(name, shape, seed):
    base, scale = role(name, shape)
    n = 1
    for d in shape:
        n *= d
    values = [base + scale * k / 1024.0 for k in steps(seed, name, n)]
    return torch.tensor(values, dtype=torch.float64).reshape(shape)


PHONEME = dict(kind=0, conv_dim=[16] * 7, conv_kernel=[10, 3, 3, 3, 3, 2, 2], conv_stride=[5, 2, 2, 2, 2, 2, 2],
               hidden=32, heads=4, layers=2, intermediate=64, pos_kernel=16, pos_groups=4, vocab=392, seed=1)
WAVLM = dict(PHONEME, kind=1, layers=3, pos_kernel=15, pos_groups=2, buckets=16, max_distance=20, seed=2)
AUDIO_SEED = 3


def tensors(f):
    """The fixture's tensors by their Hugging Face names (as speech_tensors in C++)."""
    out = {}
    wavlm = f["kind"] == 1
    P = "" if wavlm else "wav2vec2."

    def add(name, shape):
        out[name] = make(name, shape, f["seed"])

    cin = 1
    for i, (dim, k) in enumerate(zip(f["conv_dim"], f["conv_kernel"])):
        C = f"{P}feature_extractor.conv_layers.{i}."
        add(C + "conv.weight", [dim, cin, k])
        if not wavlm:
            add(C + "conv.bias", [dim])
        if not wavlm or i == 0:
            add(C + "layer_norm.weight", [dim])
            add(C + "layer_norm.bias", [dim])
        cin = dim
    H, D = f["hidden"], f["hidden"] // f["heads"]
    add(P + "feature_projection.layer_norm.weight", [cin])
    add(P + "feature_projection.layer_norm.bias", [cin])
    add(P + "feature_projection.projection.weight", [H, cin])
    add(P + "feature_projection.projection.bias", [H])
    Q = P + "encoder.pos_conv_embed.conv."
    add(Q + "weight_g", [1, 1, f["pos_kernel"]])
    add(Q + "weight_v", [H, H // f["pos_groups"], f["pos_kernel"]])
    add(Q + "bias", [H])
    add(P + "encoder.layer_norm.weight", [H])
    add(P + "encoder.layer_norm.bias", [H])
    for i in range(f["layers"]):
        L = f"{P}encoder.layers.{i}."
        A = L + "attention."
        for p in ["q_proj", "k_proj", "v_proj", "out_proj"]:
            add(A + p + ".weight", [H, H])
            add(A + p + ".bias", [H])
        add(L + "layer_norm.weight", [H])
        add(L + "layer_norm.bias", [H])
        add(L + "feed_forward.intermediate_dense.weight", [f["intermediate"], H])
        add(L + "feed_forward.intermediate_dense.bias", [f["intermediate"]])
        add(L + "feed_forward.output_dense.weight", [H, f["intermediate"]])
        add(L + "feed_forward.output_dense.bias", [H])
        add(L + "final_layer_norm.weight", [H])
        add(L + "final_layer_norm.bias", [H])
        if wavlm:
            add(A + "gru_rel_pos_linear.weight", [8, D])
            add(A + "gru_rel_pos_linear.bias", [8])
            add(A + "gru_rel_pos_const", [1, f["heads"], 1, 1])
            if i == 0:
                add(A + "rel_attn_embed.weight", [f["buckets"], f["heads"]])
    if not wavlm:
        add("lm_head.weight", [f["vocab"], H])
        add("lm_head.bias", [f["vocab"]])
    return out


def audio(n):
    return torch.tensor([0.5 * k / 1024.0 for k in steps(AUDIO_SEED, "audio", n)], dtype=torch.float64)


def sub(state, prefix):
    return {k[len(prefix):]: v for k, v in state.items() if k.startswith(prefix)}


def phoneme_model(f):
    """torchaudio's wav2vec2 with the fixture's weights (Hugging Face names mapped to its own)."""
    model = torchaudio.models.wav2vec2_model(
        extractor_mode="layer_norm",
        extractor_conv_layer_config=list(zip(f["conv_dim"], f["conv_kernel"], f["conv_stride"])),
        extractor_conv_bias=True,
        encoder_embed_dim=f["hidden"],
        encoder_projection_dropout=0.0,
        encoder_pos_conv_kernel=f["pos_kernel"],
        encoder_pos_conv_groups=f["pos_groups"],
        encoder_num_layers=f["layers"],
        encoder_num_heads=f["heads"],
        encoder_attention_dropout=0.0,
        encoder_ff_interm_features=f["intermediate"],
        encoder_ff_interm_dropout=0.0,
        encoder_dropout=0.0,
        encoder_layer_norm_first=True,
        encoder_layer_drop=0.0,
        aux_num_out=f["vocab"],
    ).double()
    state = tensors(f)
    model.feature_extractor.load_state_dict(sub(state, "wav2vec2.feature_extractor."))
    model.encoder.feature_projection.load_state_dict(sub(state, "wav2vec2.feature_projection."))
    model.encoder.transformer.load_state_dict(sub(state, "wav2vec2.encoder."))
    model.aux.load_state_dict(sub(state, "lm_head."))
    return model.eval()


def phoneme_logp(model, x):
    with torch.no_grad():
        logits, _ = model(x[None])
        return torch.log_softmax(logits[0], dim=-1)


def buckets_of(d, num_buckets, max_distance):
    """The relative-position bucket of key offsets d (key minus query), float32 as the reference."""
    half = num_buckets // 2
    out = (d > 0).to(torch.long) * half
    a = torch.abs(d)
    exact = half // 2
    large = torch.log(a.float() / exact) / math.log(max_distance / exact) * (half - exact)
    large = torch.min((exact + large).to(torch.long), torch.full_like(a, half - 1))
    return out + torch.where(a < exact, a, large)


class WavLM:
    def __init__(self, f, layer):
        state = tensors(f)
        self.f, self.state, self.layer = f, state, layer
        shapes = list(zip(f["conv_dim"], f["conv_kernel"], f["conv_stride"]))
        self.extractor = components._get_feature_extractor("group_norm", shapes, bias=False).double()
        self.extractor.load_state_dict(sub(state, "feature_extractor."))
        self.projection = components.FeatureProjection(f["conv_dim"][-1], f["hidden"], 0.0).double()
        self.projection.load_state_dict(sub(state, "feature_projection."))
        self.pos = components.ConvolutionalPositionalEmbedding(f["hidden"], f["pos_kernel"], f["pos_groups"]).double()
        self.pos.load_state_dict(sub(state, "encoder.pos_conv_embed."))
        self.ff = []
        for i in range(layer):
            ff = components.FeedForward(f["hidden"], f["intermediate"], 0.0, 0.0).double()
            ff.load_state_dict(sub(state, f"encoder.layers.{i}.feed_forward."))
            self.ff.append(ff.eval())

    def w(self, name):
        return self.state[name]

    def norm(self, x, prefix):
        return torch.nn.functional.layer_norm(x, x.shape[-1:], self.w(prefix + "weight"), self.w(prefix + "bias"), 1e-5)

    def bias(self, T):
        pos = torch.arange(T)
        d = pos[None, :] - pos[:, None]  # key minus query
        b = buckets_of(d, self.f["buckets"], self.f["max_distance"])
        table = self.w("encoder.layers.0.attention.rel_attn_embed.weight")
        return table[b].permute(2, 0, 1)  # (heads, T, T)

    def attention(self, i, x, bias):
        A = f"encoder.layers.{i}.attention."
        T, C = x.shape[1], x.shape[2]
        H = self.f["heads"]
        D = C // H

        def proj(name, t):
            return t @ self.w(A + name + ".weight").T + self.w(A + name + ".bias")

        q = proj("q_proj", x).view(1, T, H, D).transpose(1, 2)
        k = proj("k_proj", x).view(1, T, H, D).transpose(1, 2)
        v = proj("v_proj", x).view(1, T, H, D).transpose(1, 2)
        r = x.view(1, T, H, D).transpose(1, 2)
        g = torch.sigmoid(proj("gru_rel_pos_linear", r).view(1, H, T, 2, 4).sum(-1))
        ga, gb = g[..., 0:1], g[..., 1:2]
        gate = ga * (gb * self.w(A + "gru_rel_pos_const") - 1.0) + 2.0
        scores = (q * D ** -0.5) @ k.transpose(-1, -2) + gate * bias[None]
        o = torch.softmax(scores, dim=-1) @ v
        return proj("out_proj", o.transpose(1, 2).reshape(1, T, C))

    def __call__(self, x):
        with torch.no_grad():
            h, _ = self.extractor(x[None], None)
            h = self.projection(h)
            h = h + self.pos(h)
            h = self.norm(h, "encoder.layer_norm.")
            bias = self.bias(h.shape[1])
            for i in range(self.layer):
                L = f"encoder.layers.{i}."
                h = self.norm(h + self.attention(i, h, bias), L + "layer_norm.")
                h = self.norm(h + self.ff[i](h), L + "final_layer_norm.")
            return h[0]


def write(folder, name, values):
    data = values.to(torch.float32).contiguous().flatten().tolist()
    (folder / name).write_bytes(struct.pack(f"<{len(data)}f", *data))


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/speech")
    folder.mkdir(parents=True, exist_ok=True)
    index = {"audio_seed": AUDIO_SEED, "phoneme": PHONEME, "wavlm": WAVLM, "outputs": [], "buckets": []}

    def output(name, model, layer, samples, values):
        write(folder, name + ".f32", values)
        index["outputs"].append({"name": name, "model": model, "layer": layer, "samples": samples,
                                 "frames": values.shape[0], "width": values.shape[1]})

    phone = phoneme_model(PHONEME)
    # Long enough for several blocks of query rows (64) and of matrix rows (512).
    for samples in [24000, 400]:
        output(f"phoneme_{samples}", "phoneme", 0, samples, phoneme_logp(phone, audio(samples)))
    for layer, samples in [(3, 176000), (1, 16000)]:
        output(f"wavlm_layer{layer}", "wavlm", layer, samples, WavLM(WAVLM, layer)(audio(samples)))
    T = 49
    write(folder, "wavlm_bias_49.f32", WavLM(WAVLM, 1).bias(T))
    index["bias"] = {"file": "wavlm_bias_49.f32", "frames": T, "heads": WAVLM["heads"]}
    for n, m, reach in [(16, 20, 100), (320, 800, 1200), (8, 3, 40)]:
        d = torch.arange(-reach, reach + 1)
        index["buckets"].append({"buckets": n, "max_distance": m, "from": -reach,
                                 "values": buckets_of(d, n, m).tolist()})
    (folder / "goldens.json").write_text(json.dumps(index, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
