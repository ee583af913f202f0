"""The two networks of the OpenVoice v2 tone-colour converter, at their published size.

Module and parameter names follow the converter checkpoint (`checkpoint.pth`), so that a state
dict saved from these modules and the real checkpoint load the same way:

    enc_q     posterior encoder: pre, enc (WaveNet stack), proj
    flow      flows.{0,2,4,6}: mean-only residual coupling layers (pre, enc, post);
              the odd indices are parameterless channel flips
    dec       HiFi-GAN generator: conv_pre, cond, ups.{0..3}, resblocks.{0..11}
              (convs1.{0..2}, convs2.{0..2}; with "resblock": "2", convs.{0..1}),
              conv_post (no bias)
    ref_enc   speaker encoder: layernorm, convs.{0..5}, gru, proj

Weight normalisation (weight_g, weight_v) sits on the WaveNet layers, dec.ups, the residual
blocks' convolutions and ref_enc.convs; pre, proj, post, conv_pre, conv_post and cond are plain.

Shapes come from a config dictionary with the keys of the checkpoint's config.json ("data" and
"model" sections); DEFAULT_CONFIG holds the published values.
"""
import copy

import torch
from torch import nn
from torch.nn import functional as F
from torch.nn.utils import remove_weight_norm, weight_norm

DEFAULT_CONFIG = {
    "data": {"sampling_rate": 22050, "filter_length": 1024, "hop_length": 256, "win_length": 1024, "n_speakers": 0},
    "model": {
        "inter_channels": 192,
        "hidden_channels": 192,
        "resblock": "1",
        "resblock_kernel_sizes": [3, 7, 11],
        "resblock_dilation_sizes": [[1, 3, 5], [1, 3, 5], [1, 3, 5]],
        "upsample_rates": [8, 8, 2, 2],
        "upsample_initial_channel": 512,
        "upsample_kernel_sizes": [16, 16, 4, 4],
        "gin_channels": 256,
        "zero_g": False,
    },
}

LRELU_SLOPE = 0.1
REF_ENC_FILTERS = [32, 32, 64, 64, 128, 128]
REF_ENC_GRU_HIDDEN = 128
POSTERIOR_LAYERS = 16    # gated layers of the posterior encoder's WaveNet stack
POSTERIOR_KERNEL = 5
FLOW_LAYERS = 4          # gated layers of each coupling layer's WaveNet stack
FLOW_KERNEL = 5
FLOW_COUNT = 4           # coupling layers, each followed by a flip


def merged_config(config):
    """DEFAULT_CONFIG overlaid with the given (possibly partial) config."""
    out = copy.deepcopy(DEFAULT_CONFIG)
    for section in ("data", "model"):
        out[section].update((config or {}).get(section, {}))
    return out


def sequence_mask(lengths, max_len):
    positions = torch.arange(max_len, dtype=lengths.dtype, device=lengths.device)
    return (positions.unsqueeze(0) < lengths.unsqueeze(1)).unsqueeze(1)


class WN(nn.Module):
    """WaveNet-style stack of gated, speaker-conditioned dilated convolutions."""

    def __init__(self, hidden, kernel, dilation_rate, n_layers, gin_channels):
        super().__init__()
        self.hidden = hidden
        self.n_layers = n_layers
        self.in_layers = nn.ModuleList()
        self.res_skip_layers = nn.ModuleList()
        self.cond_layer = weight_norm(nn.Conv1d(gin_channels, 2 * hidden * n_layers, 1), name="weight")
        for i in range(n_layers):
            dilation = dilation_rate ** i
            padding = (kernel * dilation - dilation) // 2
            self.in_layers.append(weight_norm(nn.Conv1d(hidden, 2 * hidden, kernel, dilation=dilation, padding=padding),
                                              name="weight"))
            out = 2 * hidden if i < n_layers - 1 else hidden
            self.res_skip_layers.append(weight_norm(nn.Conv1d(hidden, out, 1), name="weight"))

    def forward(self, x, x_mask, g):
        output = torch.zeros_like(x)
        g = self.cond_layer(g)
        for i in range(self.n_layers):
            x_in = self.in_layers[i](x)
            g_l = g[:, i * 2 * self.hidden:(i + 1) * 2 * self.hidden, :]
            a = x_in + g_l
            acts = torch.tanh(a[:, :self.hidden]) * torch.sigmoid(a[:, self.hidden:])
            res_skip = self.res_skip_layers[i](acts)
            if i < self.n_layers - 1:
                x = (x + res_skip[:, :self.hidden]) * x_mask
                output = output + res_skip[:, self.hidden:]
            else:
                output = output + res_skip
        return output * x_mask


class PosteriorEncoder(nn.Module):
    def __init__(self, in_channels, out_channels, hidden, gin_channels):
        super().__init__()
        self.out_channels = out_channels
        self.pre = nn.Conv1d(in_channels, hidden, 1)
        self.enc = WN(hidden, POSTERIOR_KERNEL, 1, POSTERIOR_LAYERS, gin_channels)
        self.proj = nn.Conv1d(hidden, 2 * out_channels, 1)

    def forward(self, x, x_lengths, g, noise, tau):
        # The random draw of training is an explicit input here: the library passes zeros.
        x_mask = sequence_mask(x_lengths, x.size(2)).to(x.dtype)
        x = self.pre(x) * x_mask
        x = self.enc(x, x_mask, g)
        stats = self.proj(x) * x_mask
        m, logs = torch.split(stats, self.out_channels, dim=1)
        z = (m + noise * torch.exp(logs) * tau) * x_mask
        return z, x_mask


class ResidualCouplingLayer(nn.Module):
    """Mean-only affine coupling: half the channels shift the other half."""

    def __init__(self, channels, hidden, gin_channels):
        super().__init__()
        self.half = channels // 2
        self.pre = nn.Conv1d(self.half, hidden, 1)
        self.enc = WN(hidden, FLOW_KERNEL, 1, FLOW_LAYERS, gin_channels)
        self.post = nn.Conv1d(hidden, self.half, 1)

    def forward(self, x, x_mask, g, reverse=False):
        x0, x1 = torch.split(x, [self.half, self.half], dim=1)
        h = self.pre(x0) * x_mask
        h = self.enc(h, x_mask, g)
        m = self.post(h) * x_mask
        x1 = (x1 - m) * x_mask if reverse else m + x1 * x_mask
        return torch.cat([x0, x1], dim=1)


class Flip(nn.Module):
    def forward(self, x, *args, reverse=False):
        return torch.flip(x, [1])


class ResidualCouplingBlock(nn.Module):
    def __init__(self, channels, hidden, gin_channels):
        super().__init__()
        self.flows = nn.ModuleList()
        for _ in range(FLOW_COUNT):
            self.flows.append(ResidualCouplingLayer(channels, hidden, gin_channels))
            self.flows.append(Flip())

    def forward(self, x, x_mask, g, reverse=False):
        flows = reversed(self.flows) if reverse else self.flows
        for flow in flows:
            x = flow(x, x_mask, g, reverse=reverse) if isinstance(flow, ResidualCouplingLayer) else flow(x)
        return x


class ResBlock1(nn.Module):
    def __init__(self, channels, kernel, dilations):
        super().__init__()
        self.convs1 = nn.ModuleList([
            weight_norm(nn.Conv1d(channels, channels, kernel, dilation=d, padding=(kernel * d - d) // 2))
            for d in dilations])
        self.convs2 = nn.ModuleList([
            weight_norm(nn.Conv1d(channels, channels, kernel, dilation=1, padding=(kernel - 1) // 2))
            for _ in dilations])

    def forward(self, x):
        for c1, c2 in zip(self.convs1, self.convs2):
            xt = c2(F.leaky_relu(c1(F.leaky_relu(x, LRELU_SLOPE)), LRELU_SLOPE))
            x = xt + x
        return x


class ResBlock2(nn.Module):
    """The lighter residual block ("resblock": "2"): one dilated convolution per step."""

    def __init__(self, channels, kernel, dilations):
        super().__init__()
        self.convs = nn.ModuleList([
            weight_norm(nn.Conv1d(channels, channels, kernel, dilation=d, padding=(kernel * d - d) // 2))
            for d in dilations])

    def forward(self, x):
        for c in self.convs:
            x = c(F.leaky_relu(x, LRELU_SLOPE)) + x
        return x


RESBLOCKS = {"1": ResBlock1, "2": ResBlock2}


class Generator(nn.Module):
    """HiFi-GAN decoder: 256 output samples per spectrogram frame with rates 8, 8, 2, 2."""

    def __init__(self, in_channels, m):
        super().__init__()
        ch0 = m["upsample_initial_channel"]
        resblock = RESBLOCKS[str(m["resblock"])]
        self.num_kernels = len(m["resblock_kernel_sizes"])
        self.conv_pre = nn.Conv1d(in_channels, ch0, 7, 1, padding=3)
        self.cond = nn.Conv1d(m["gin_channels"], ch0, 1)
        self.ups = nn.ModuleList()
        self.resblocks = nn.ModuleList()
        ch = ch0
        for i, (u, k) in enumerate(zip(m["upsample_rates"], m["upsample_kernel_sizes"])):
            self.ups.append(weight_norm(nn.ConvTranspose1d(ch0 // 2 ** i, ch0 // 2 ** (i + 1), k, u,
                                                           padding=(k - u) // 2)))
            ch = ch0 // 2 ** (i + 1)
            for kernel, dilations in zip(m["resblock_kernel_sizes"], m["resblock_dilation_sizes"]):
                self.resblocks.append(resblock(ch, kernel, dilations))
        self.conv_post = nn.Conv1d(ch, 1, 7, 1, padding=3, bias=False)

    def forward(self, x, g):
        x = self.conv_pre(x) + self.cond(g)
        for i, up in enumerate(self.ups):
            x = up(F.leaky_relu(x, LRELU_SLOPE))
            xs = self.resblocks[i * self.num_kernels](x)
            for j in range(1, self.num_kernels):
                xs = xs + self.resblocks[i * self.num_kernels + j](x)
            x = xs / self.num_kernels
        return torch.tanh(self.conv_post(F.leaky_relu(x)))


class ReferenceEncoder(nn.Module):
    """Speaker encoder: magnitude spectrogram [1, 513, T] to a 256-value embedding."""

    def __init__(self, spec_channels, gin_channels):
        super().__init__()
        self.layernorm = nn.LayerNorm(spec_channels)
        filters = [1] + REF_ENC_FILTERS
        self.convs = nn.ModuleList([
            weight_norm(nn.Conv2d(filters[i], filters[i + 1], (3, 3), (2, 2), (1, 1)))
            for i in range(len(REF_ENC_FILTERS))])
        bins = spec_channels
        for _ in REF_ENC_FILTERS:
            bins = (bins - 3 + 2) // 2 + 1
        self.gru = nn.GRU(REF_ENC_FILTERS[-1] * bins, REF_ENC_GRU_HIDDEN, batch_first=True)
        self.proj = nn.Linear(REF_ENC_GRU_HIDDEN, gin_channels)

    def forward(self, spec):
        x = self.layernorm(spec.transpose(1, 2)).unsqueeze(1)   # [1, 1, T, 513]
        for conv in self.convs:
            x = F.relu(conv(x))
        n, c, t, f = x.shape
        x = x.transpose(1, 2).reshape(n, t, c * f)
        _, h = self.gru(x)
        return self.proj(h.squeeze(0)).unsqueeze(-1)              # [1, 256, 1]


class ToneColorConverter(nn.Module):
    """The converter checkpoint's modules; forward() is the library's converter contract."""

    def __init__(self, config=None):
        super().__init__()
        self.config = merged_config(config)
        d, m = self.config["data"], self.config["model"]
        spec_channels = d["filter_length"] // 2 + 1
        self.zero_g = bool(m.get("zero_g", False))
        self.enc_q = PosteriorEncoder(spec_channels, m["inter_channels"], m["hidden_channels"], m["gin_channels"])
        self.flow = ResidualCouplingBlock(m["inter_channels"], m["hidden_channels"], m["gin_channels"])
        self.dec = Generator(m["inter_channels"], m)
        self.ref_enc = ReferenceEncoder(spec_channels, m["gin_channels"])

    def forward(self, spec, spec_lengths, g_src, g_tgt, noise, tau):
        g_q = torch.zeros_like(g_src) if self.zero_g else g_src
        g_d = torch.zeros_like(g_tgt) if self.zero_g else g_tgt
        z, mask = self.enc_q(spec, spec_lengths, g_q, noise, tau)
        z_p = self.flow(z, mask, g_src)
        z_hat = self.flow(z_p, mask, g_tgt, reverse=True)
        return self.dec(z_hat * mask, g_d)                         # [1, 1, 256 T]


class SpeakerEncoder(nn.Module):
    """The speaker side alone, for its own ONNX file."""

    def __init__(self, ref_enc):
        super().__init__()
        self.ref_enc = ref_enc

    def forward(self, spec):
        return self.ref_enc(spec).reshape(1, self.ref_enc.proj.out_features, 1)


def is_folded(model):
    """True when no module of the model keeps a weight normalisation."""
    return not any(hasattr(module, "weight_g") for module in model.modules())


def fold_weight_norm(model):
    """A copy with every weight normalisation folded into a plain weight (for inference)."""
    folded = ToneColorConverter(model.config)
    folded.load_state_dict(model.state_dict())
    for module in folded.modules():
        if hasattr(module, "weight_g"):
            remove_weight_norm(module)
    return folded.eval()
