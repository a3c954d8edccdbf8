#!/usr/bin/python3
"""The speech encoders' shapes in PyTorch (f32): its own time, and an ONNX export for ONNX Runtime.

Run with Debian's python3 (python3-torch 1.13, python3-torchaudio 0.13.1):

    /usr/bin/python3 services/engine/bench/speech_peers.py torch THREADS
    /usr/bin/python3 services/engine/bench/speech_peers.py export FOLDER

`torch` times each model on 8 s of audio (128000 samples) at THREADS threads, best of 3 after a
warm-up. `export` writes FOLDER/wav2vec2.onnx and FOLDER/wavlm.onnx (opset 17, the input fixed
at 128000 samples) for speech_ort.cjs. The models are speech_bench's: wav2vec2-large with its
CTC head (log-probabilities out) and WavLM base+ run to layer 12 (hidden states out), with random
weights (speed does not depend on the values). WavLM's relative-position buckets are computed
once for the 399 frames; the gate and the bias are applied in every layer.
"""

import math
import sys
import time

import torch
import torchaudio
from torchaudio.models.wav2vec2 import components

SAMPLES = 128000
CONVS = [(512, 10, 5)] + [(512, 3, 2)] * 4 + [(512, 2, 2)] * 2


class Phoneme(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.model = torchaudio.models.wav2vec2_model(
            extractor_mode="layer_norm", extractor_conv_layer_config=CONVS, extractor_conv_bias=True,
            encoder_embed_dim=1024, encoder_projection_dropout=0.0, encoder_pos_conv_kernel=128,
            encoder_pos_conv_groups=16, encoder_num_layers=24, encoder_num_heads=16,
            encoder_attention_dropout=0.0, encoder_ff_interm_features=4096, encoder_ff_interm_dropout=0.0,
            encoder_dropout=0.0, encoder_layer_norm_first=True, encoder_layer_drop=0.0, aux_num_out=392)

    def forward(self, x):
        logits, _ = self.model(x)
        return torch.log_softmax(logits, dim=-1)


def buckets_of(d, num_buckets, max_distance):
    half = num_buckets // 2
    out = (d > 0).to(torch.long) * half
    a = torch.abs(d)
    exact = half // 2
    large = torch.log(a.float().clamp(min=1) / exact) / math.log(max_distance / exact) * (half - exact)
    large = torch.min((exact + large).to(torch.long), torch.full_like(a, half - 1))
    return out + torch.where(a < exact, a, large)


class Layer(torch.nn.Module):
    def __init__(self, hidden, heads, ff):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.o = (torch.nn.Linear(hidden, hidden) for _ in range(4))
        self.gate = torch.nn.Linear(hidden // heads, 8)
        self.gate_const = torch.nn.Parameter(torch.ones(1, heads, 1, 1))
        self.norm1, self.norm2 = torch.nn.LayerNorm(hidden), torch.nn.LayerNorm(hidden)
        self.ff = components.FeedForward(hidden, ff, 0.0, 0.0)

    def forward(self, x, bias):
        T, C = x.shape[1], x.shape[2]
        H = self.heads
        D = C // H
        q = self.q(x).view(1, T, H, D).transpose(1, 2)
        k = self.k(x).view(1, T, H, D).transpose(1, 2)
        v = self.v(x).view(1, T, H, D).transpose(1, 2)
        r = x.view(1, T, H, D).transpose(1, 2)
        g = torch.sigmoid(self.gate(r).view(1, H, T, 2, 4).sum(-1))
        gate = g[..., 0:1] * (g[..., 1:2] * self.gate_const - 1.0) + 2.0
        scores = (q * D ** -0.5) @ k.transpose(-1, -2) + gate * bias[None]
        a = self.o((torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(1, T, C))
        x = self.norm1(x + a)
        return self.norm2(x + self.ff(x))


class WavLM(torch.nn.Module):
    def __init__(self, frames):
        super().__init__()
        self.extractor = components._get_feature_extractor("group_norm", CONVS, bias=False)
        self.projection = components.FeatureProjection(512, 768, 0.0)
        self.pos = components.ConvolutionalPositionalEmbedding(768, 128, 16)
        self.norm = torch.nn.LayerNorm(768)
        self.table = torch.nn.Parameter(torch.randn(320, 12) * 0.1)
        pos = torch.arange(frames)
        self.register_buffer("buckets", buckets_of(pos[None, :] - pos[:, None], 320, 800))
        self.layers = torch.nn.ModuleList(Layer(768, 12, 3072) for _ in range(12))

    def forward(self, x):
        h, _ = self.extractor(x, None)
        h = self.projection(h)
        h = self.norm(h + self.pos(h))
        bias = self.table[self.buckets].permute(2, 0, 1)
        for layer in self.layers:
            h = layer(h, bias)
        return h


def models():
    torch.manual_seed(1)
    audio = torch.randn(1, SAMPLES) * 0.1
    return audio, [("wav2vec2", Phoneme().eval()), ("wavlm", WavLM(399).eval())]


def main():
    what = sys.argv[1]
    audio, ms = models()
    if what == "torch":
        threads = int(sys.argv[2])
        torch.set_num_threads(threads)
        print(f"PyTorch {torch.__version__}, {threads} threads")
        for name, model in ms:
            with torch.inference_mode():
                model(audio)
                best = 1e30
                for _ in range(3):
                    t0 = time.perf_counter()
                    model(audio)
                    best = min(best, time.perf_counter() - t0)
            print(f"  {name}: {best:.3f} s")
    elif what == "export":
        folder = sys.argv[2]
        for name, model in ms:
            with torch.no_grad():
                torch.onnx.export(model, audio, f"{folder}/{name}.onnx", opset_version=17, input_names=["audio"],
                                  output_names=["out"])
            print(f"wrote {folder}/{name}.onnx")


if __name__ == "__main__":
    main()
