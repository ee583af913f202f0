#!/usr/bin/env python3
"""The checkpoint export path, tried on the random network (the trained weights are not at
hand): save its state dict as a checkpoint.pth with a config.json, export from that, and check
that the exported graphs are the random network's and honour the library's model contract.
Run by `make bench` (it needs PyTorch); `make test` does not."""
import os
import sys
import tempfile
import unittest

import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_bench_network as mbn  # noqa: E402
import openvoice_v2 as ov  # noqa: E402

FLOAT, INT64 = onnx.TensorProto.FLOAT, onnx.TensorProto.INT64


def io_table(path):
    model = onnx.load(path)
    def entry(v):
        t = v.type.tensor_type
        return v.name, t.elem_type, [d.dim_value if d.HasField("dim_value") else d.dim_param for d in t.shape.dim]
    return [entry(v) for v in model.graph.input], [entry(v) for v in model.graph.output], model


def initializers(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


class CheckpointExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.model = mbn.random_network(seed=5)
        cls.ckpt = os.path.join(cls.tmp.name, "checkpoint.pth")
        cls.config = mbn.save_checkpoint(cls.model, cls.ckpt)
        cls.direct_dir = os.path.join(cls.tmp.name, "direct")
        cls.ckpt_dir = os.path.join(cls.tmp.name, "from_checkpoint")
        mbn.export(cls.model, cls.direct_dir)
        mbn.export(mbn.load_checkpoint(cls.ckpt, cls.config), cls.ckpt_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_checkpoint_has_the_converter_layout(self):
        state = torch.load(self.ckpt)["model"]
        for key in ["enc_q.pre.weight", "enc_q.enc.in_layers.15.weight_g", "enc_q.enc.res_skip_layers.0.weight_v",
                    "enc_q.enc.cond_layer.weight_v", "enc_q.proj.bias", "flow.flows.0.pre.weight",
                    "flow.flows.6.enc.in_layers.3.weight_v", "flow.flows.6.post.bias", "dec.conv_pre.weight",
                    "dec.cond.weight", "dec.ups.3.weight_g", "dec.resblocks.11.convs1.2.weight_v",
                    "dec.resblocks.0.convs2.0.weight_g", "dec.conv_post.weight", "ref_enc.layernorm.weight",
                    "ref_enc.convs.5.weight_g", "ref_enc.gru.weight_ih_l0", "ref_enc.proj.weight"]:
            self.assertIn(key, state)
        self.assertNotIn("dec.conv_post.bias", state)
        self.assertFalse(any(k.startswith("flow.flows.1.") for k in state), "flips have no parameters")
        for plain in ["enc_q.pre.weight_g", "dec.conv_pre.weight_g", "dec.cond.weight_g", "ref_enc.proj.weight_g"]:
            self.assertNotIn(plain, state)
        self.assertEqual(tuple(state["dec.ups.0.weight_v"].shape), (512, 256, 16))
        self.assertEqual(tuple(state["enc_q.enc.in_layers.0.weight_v"].shape), (384, 192, 5))
        self.assertEqual(tuple(state["ref_enc.gru.weight_ih_l0"].shape), (384, 128 * 9))

    def test_export_from_checkpoint_equals_export_from_the_network(self):
        for name in (mbn.SPEAKER_FILE, mbn.CONVERTER_FILE):
            a = initializers(onnx.load(os.path.join(self.direct_dir, name)))
            b = initializers(onnx.load(os.path.join(self.ckpt_dir, name)))
            self.assertEqual(sorted(a), sorted(b))
            for k in a:
                self.assertTrue((a[k] == b[k]).all(), k)

    def test_graphs_honour_the_model_contract(self):
        ins, outs, model = io_table(os.path.join(self.ckpt_dir, mbn.SPEAKER_FILE))
        onnx.checker.check_model(model)
        self.assertEqual(ins, [("spec", FLOAT, [1, 513, "T"])])
        self.assertEqual(outs, [("speaker", FLOAT, [1, 256, 1])])
        ins, outs, model = io_table(os.path.join(self.ckpt_dir, mbn.CONVERTER_FILE))
        onnx.checker.check_model(model)
        self.assertEqual(ins, [("spec", FLOAT, [1, 513, "T"]), ("spec_lengths", INT64, [1]),
                               ("g_src", FLOAT, [1, 256, 1]), ("g_tgt", FLOAT, [1, 256, 1]),
                               ("noise", FLOAT, [1, 192, "T"]), ("tau", FLOAT, [])])
        self.assertEqual([o[:2] for o in outs], [("audio", FLOAT)])

    def test_loaded_checkpoint_runs_like_the_network_in_eager_mode(self):
        loaded = mbn.load_checkpoint(self.ckpt, self.config)
        inputs = mbn.example_inputs(12)
        with torch.no_grad():
            a = self.model(*inputs)
            b = loaded(*inputs)
            folded = ov.fold_weight_norm(loaded)(*inputs)
        self.assertEqual(tuple(a.shape), (1, 1, 12 * 256))
        self.assertTrue(torch.equal(a, b))
        self.assertLess(float((a - folded).abs().max()), 1e-4)  # folding rounds differently

    def test_zero_g_silences_the_conditioning_of_encoder_and_decoder(self):
        cfg = ov.merged_config({"model": {"zero_g": True}})
        net = ov.ToneColorConverter(cfg).eval()
        net.load_state_dict(self.model.state_dict())
        spec, lengths, g_src, g_tgt, noise, tau = mbn.example_inputs(8)
        with torch.no_grad():
            # g_src still drives the flow, so the output depends on it...
            self.assertFalse(torch.equal(net(spec, lengths, g_src, g_tgt, noise, tau),
                                         net(spec, lengths, g_src * 2, g_tgt, noise, tau)))
            # ...but the posterior encoder sees zeros in its place.
            z0, _ = net.enc_q(spec, lengths, torch.zeros_like(g_src), noise, tau)
            z_ref, _ = self.model.enc_q(spec, lengths, torch.zeros_like(g_src), noise, tau)
            self.assertTrue(torch.equal(z0, z_ref))

    def test_incomplete_checkpoint_is_refused(self):
        state = torch.load(self.ckpt)
        del state["model"]["dec.ups.2.weight_g"]
        broken = os.path.join(self.tmp.name, "broken.pth")
        torch.save(state, broken)
        with self.assertRaises(SystemExit) as caught:
            mbn.load_checkpoint(broken, self.config)
        self.assertIn("dec.ups.2.weight_g", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
