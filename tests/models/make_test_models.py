#!/usr/bin/env python3
"""Writes the small ONNX graphs the tests run the library with.

They honour the model contract (input and output names, element types, ranks) and make what
reaches the networks observable, so the tests can check every input the library builds:

  speaker_mean.onnx     "speaker" [1,256,1] = mean over time of spectrogram bins 0..255
  converter_echo.onnx   "audio" = [T (from the shape of "spec"), spec_lengths, tau, sum(noise),
                                   dim 1 of noise, dim 2 of noise, sum(spec), g_src (256),
                                   g_tgt (256)]: 263 + 256 values
  converter_const.onnx  "audio" = 256*T samples, all 0.5 (a waveform of known value)
  converter_longest.onnx    the same with 1024*T samples (four samples per hop)
  converter_fixed.onnx  8000 samples of 0.5 whatever T (a model that answers one length)
  converter_fixed8000.onnx  "audio" = 8000 samples whatever T: 0.9 sin(0.05 i)
  converter_floor.onnx  2^20 samples of 0.5 whatever T, the longest a short input may get
  converter_too_long.onnx   1024*T + 2^20 + 1 samples: beyond both bounds, refused
  converter_local.onnx  "audio" = 256*T samples: the mean over the bins of each frame, smoothed
                        over 9 frames (a receptive field of 4 frames on either side), as a ramp
                        over the frame's 256 samples, plus the dot product of g_src and g_tgt
                        (a converter that can be run in segments, and shows the source measure)
  converter_noise.onnx  "audio" = [tau, T, noise flattened (192 x T, channel-major)]
  converter_noise_wave.onnx  "audio" = 256*T samples: 0.25 x noise channel 0 of the frame
                        + 0.1 x tau (a waveform that carries the noise through a stream)

  converter_int8.onnx   "audio" = 256*T samples of one value, from a static int8 (QDQ) Conv of
                        the constant 0.5: weight 0.5 (int8, per channel), bias 0.1 (int32),
                        uint8 activations: 0.35 to within a quantisation step (the int8 form
                        that make_bench_network.py export --int8 writes, in miniature)

and a few broken ones for the failure paths:

  speaker_short.onnx    "speaker" holds 100 values instead of 256
  speaker_t4.onnx       runs only for T = 4 (a fixed reshape), fails at run time otherwise
  speaker_badname.onnx  the output is called "embedding"
  speaker_inf.onnx      "speaker" is speaker_mean's times +infinity: no value is finite
  converter_empty.onnx  "audio" has no elements
  converter_int.onnx    "audio" is int64
  converter_badname.onnx the first input is called "mel"
  converter_badout.onnx the output is called "wave"
  speaker_f64.onnx      "spec" is float64
  speaker_out_f64.onnx  "speaker" is float64
  converter_len32.onnx  "spec_lengths" is int32
  not_a_model.onnx      text, not a model
  empty.onnx            zero bytes

Folders ready for kaltrane_init: observe/ (echo + mean) and const/ (const + mean).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F, I64 = TensorProto.FLOAT, TensorProto.INT64
F64, I32 = TensorProto.DOUBLE, TensorProto.INT32


def const(name, value, dtype=np.int64):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(value, dtype=dtype)))


def save(path, nodes, inputs, outputs, name):
    graph = helper.make_graph(nodes, name, inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kaltrane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def spec_input(name="spec", elem_type=F):
    return helper.make_tensor_value_info(name, elem_type, [1, 513, "T"])


def speaker_mean(path, out_name="speaker", n_values=256, in_type=F, out_type=F):
    # Other element types are cast at the edges, so that only the interface differs.
    spec, mean = "spec", out_name
    nodes = []
    if in_type != F:
        nodes.append(helper.make_node("Cast", ["spec"], ["spec_f"], to=F))
        spec = "spec_f"
    if out_type != F:
        mean = "speaker_f"
    nodes += [
        const("starts", [0]), const("ends", [n_values]), const("axes", [1]),
        helper.make_node("Slice", [spec, "starts", "ends", "axes"], ["low"]),
        helper.make_node("ReduceMean", ["low"], [mean], axes=[2], keepdims=1),
    ]
    if out_type != F:
        nodes.append(helper.make_node("Cast", [mean], [out_name], to=out_type))
    save(path, nodes, [spec_input(elem_type=in_type)], [helper.make_tensor_value_info(out_name, out_type, [1, n_values, 1])],
         "speaker_mean")


def speaker_t4(path):
    nodes = [
        const("shape", [1, 513, 4]),
        helper.make_node("Reshape", ["spec", "shape"], ["fixed"]),
        const("starts", [0]), const("ends", [256]), const("axes", [1]),
        helper.make_node("Slice", ["fixed", "starts", "ends", "axes"], ["low"]),
        helper.make_node("ReduceMean", ["low"], ["speaker"], axes=[2], keepdims=1),
    ]
    save(path, nodes, [spec_input()], [helper.make_tensor_value_info("speaker", F, [1, 256, 1])], "speaker_t4")


def speaker_inf(path):
    nodes = [
        const("starts", [0]), const("ends", [256]), const("axes", [1]),
        helper.make_node("Slice", ["spec", "starts", "ends", "axes"], ["low"]),
        helper.make_node("ReduceMean", ["low"], ["mean"], axes=[2], keepdims=1),
        const("inf", [np.inf], dtype=np.float32),
        helper.make_node("Mul", ["mean", "inf"], ["speaker"]),
    ]
    save(path, nodes, [spec_input()], [helper.make_tensor_value_info("speaker", F, [1, 256, 1])], "speaker_inf")


def converter_inputs(first="spec", lengths_type=I64):
    return [
        spec_input(first),
        helper.make_tensor_value_info("spec_lengths", lengths_type, [1]),
        helper.make_tensor_value_info("g_src", F, [1, 256, 1]),
        helper.make_tensor_value_info("g_tgt", F, [1, 256, 1]),
        helper.make_tensor_value_info("noise", F, [1, 192, "T"]),
        helper.make_tensor_value_info("tau", F, []),
    ]


def touch_all_inputs(first="spec"):
    """Nodes that make every converter input part of the graph (unused inputs would be legal, but
    a graph that reads them all proves each one was fed)."""
    return [
        helper.make_node("Shape", [first], ["spec_shape"]),
        const("i2", [2]),
        helper.make_node("Gather", ["spec_shape", "i2"], ["t_i64"], axis=0),
        helper.make_node("Cast", ["t_i64"], ["t_f"], to=F),
        helper.make_node("Cast", ["spec_lengths"], ["len_f"], to=F),
        const("one_shape", [1]),
        helper.make_node("Reshape", ["tau", "one_shape"], ["tau_1"]),
        helper.make_node("ReduceSum", ["noise"], ["noise_sum3"], keepdims=0),
        helper.make_node("Reshape", ["noise_sum3", "one_shape"], ["noise_sum"]),
        helper.make_node("Shape", ["noise"], ["noise_shape"]),
        const("i12", [1, 2]),
        helper.make_node("Gather", ["noise_shape", "i12"], ["noise_dims_i64"], axis=0),
        helper.make_node("Cast", ["noise_dims_i64"], ["noise_dims"], to=F),
        helper.make_node("ReduceSum", [first], ["spec_sum3"], keepdims=0),
        helper.make_node("Reshape", ["spec_sum3", "one_shape"], ["spec_sum"]),
        const("flat", [256]),
        helper.make_node("Reshape", ["g_src", "flat"], ["src_flat"]),
        helper.make_node("Reshape", ["g_tgt", "flat"], ["tgt_flat"]),
    ]


def converter_echo(path, first="spec", out_type=F, out_name="audio", lengths_type=I64):
    nodes = touch_all_inputs(first) + [
        helper.make_node("Concat", ["t_f", "len_f", "tau_1", "noise_sum", "noise_dims", "spec_sum",
                                    "src_flat", "tgt_flat"], ["echo"], axis=0),
    ]
    if out_type == F:
        nodes.append(helper.make_node("Identity", ["echo"], [out_name]))
    else:
        nodes.append(helper.make_node("Cast", ["echo"], [out_name], to=out_type))
    save(path, nodes, converter_inputs(first, lengths_type), [helper.make_tensor_value_info(out_name, out_type, ["N"])],
         "converter_echo")


def converter_noise(path):
    nodes = touch_all_inputs() + [
        const("all", [-1]),
        helper.make_node("Reshape", ["noise", "all"], ["noise_flat"]),
        helper.make_node("Concat", ["tau_1", "t_f", "noise_flat"], ["audio"], axis=0),
    ]
    save(path, nodes, converter_inputs(), [helper.make_tensor_value_info("audio", F, ["N"])], "converter_noise")


def converter_noise_wave(path):
    nodes = touch_all_inputs() + [
        const("c0", [0]), const("c1", [1]), const("axis1", [1]),
        helper.make_node("Slice", ["noise", "c0", "c1", "axis1"], ["channel0"]),     # [1,1,T]
        const("column", [-1, 1]),
        helper.make_node("Reshape", ["channel0", "column"], ["per_frame"]),          # [T,1]
        const("repeats", [1, 256]),
        helper.make_node("Tile", ["per_frame", "repeats"], ["frames"]),              # [T,256]
        helper.make_node("Constant", [], ["quarter"], value=numpy_helper.from_array(np.array(0.25, np.float32))),
        helper.make_node("Constant", [], ["tenth"], value=numpy_helper.from_array(np.array(0.1, np.float32))),
        helper.make_node("Mul", ["frames", "quarter"], ["scaled"]),
        helper.make_node("Mul", ["tau", "tenth"], ["tau_part"]),
        helper.make_node("Add", ["scaled", "tau_part"], ["wave"]),
        const("all", [-1]),
        helper.make_node("Reshape", ["wave", "all"], ["audio"]),
    ]
    save(path, nodes, converter_inputs(), [helper.make_tensor_value_info("audio", F, ["N"])], "converter_noise_wave")


def converter_const(path, per_frame=256, extra=0):
    # per_frame samples per frame (and `extra` more) of value 0.5; every input still enters the
    # graph, multiplied by zero.
    nodes = touch_all_inputs() + [
        const("hop", [per_frame]),
        const("extra", [extra]),
        helper.make_node("Mul", ["t_i64", "hop"], ["n_frames"]),
        helper.make_node("Add", ["n_frames", "extra"], ["n"]),
        helper.make_node("ConstantOfShape", ["n"], ["half"], value=numpy_helper.from_array(np.array([0.5], np.float32))),
        helper.make_node("Concat", ["t_f", "len_f", "tau_1", "noise_sum", "noise_dims", "spec_sum",
                                    "src_flat", "tgt_flat"], ["all"], axis=0),
        helper.make_node("ReduceSum", ["all"], ["all_sum"], keepdims=1),
        const("zero", [0.0], np.float32),
        helper.make_node("Mul", ["all_sum", "zero"], ["nothing"]),
        helper.make_node("Add", ["half", "nothing"], ["audio"]),
    ]
    save(path, nodes, converter_inputs(), [helper.make_tensor_value_info("audio", F, ["N"])], "converter_const")


def converter_fixed(path, count=8000):
    # `count` samples whatever the input, 0.9 sin(0.05 i): a return of fixed length that is not
    # constant, so that where it is cut shows; every input still enters the graph, times zero.
    nodes = touch_all_inputs() + [
        const("start", [0.0], np.float32), const("limit", [float(count)], np.float32),
        const("delta", [1.0], np.float32),
        helper.make_node("Squeeze", ["start"], ["start_s"]),
        helper.make_node("Squeeze", ["limit"], ["limit_s"]),
        helper.make_node("Squeeze", ["delta"], ["delta_s"]),
        helper.make_node("Range", ["start_s", "limit_s", "delta_s"], ["index"]),
        const("rate", [0.05], np.float32),
        helper.make_node("Mul", ["index", "rate"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        const("gain", [0.9], np.float32),
        helper.make_node("Mul", ["wave", "gain"], ["scaled"]),
        helper.make_node("Concat", ["t_f", "len_f", "tau_1", "noise_sum", "noise_dims", "spec_sum",
                                    "src_flat", "tgt_flat"], ["all"], axis=0),
        helper.make_node("ReduceSum", ["all"], ["all_sum"], keepdims=1),
        const("zero", [0.0], np.float32),
        helper.make_node("Mul", ["all_sum", "zero"], ["nothing"]),
        helper.make_node("Add", ["scaled", "nothing"], ["audio"]),
    ]
    save(path, nodes, converter_inputs(), [helper.make_tensor_value_info("audio", F, ["N"])], "converter_fixed")


def converter_int8(path):
    # 0.5 in [1, 1, T] -> Q/DQ (uint8, scale 1/255) -> Conv(k=1) with an int8 weight and an
    # int32 bias behind DequantizeLinear -> Q/DQ -> 256 T samples. The runtime fuses the group
    # into QLinearConv, so the model runs the library's int8 path.
    a_scale, w_scale = np.float32(1.0 / 255.0), np.float32(0.5 / 127.0)
    init = [
        numpy_helper.from_array(a_scale.reshape(()), "a_scale"),
        numpy_helper.from_array(np.array(0, np.uint8), "a_zero"),
        numpy_helper.from_array(np.array([127], np.int8).reshape(1, 1, 1), "w_q"),
        numpy_helper.from_array(np.array([w_scale], np.float32), "w_scale"),
        numpy_helper.from_array(np.array([0], np.int8), "w_zero"),
        numpy_helper.from_array(np.array([round(0.1 / (a_scale * w_scale))], np.int32), "b_q"),
        numpy_helper.from_array(np.array([a_scale * w_scale], np.float32), "b_scale"),
        numpy_helper.from_array(np.array([0], np.int32), "b_zero"),
    ]
    nodes = touch_all_inputs() + [
        helper.make_node("ReduceMean", ["spec"], ["bins_mean"], axes=[1], keepdims=1),
        const("zero", 0.0, np.float32),
        const("half", 0.5, np.float32),
        helper.make_node("Mul", ["bins_mean", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "half"], ["x"]),
        helper.make_node("QuantizeLinear", ["x", "a_scale", "a_zero"], ["x_q"]),
        helper.make_node("DequantizeLinear", ["x_q", "a_scale", "a_zero"], ["x_dq"]),
        helper.make_node("DequantizeLinear", ["w_q", "w_scale", "w_zero"], ["w"], axis=0),
        helper.make_node("DequantizeLinear", ["b_q", "b_scale", "b_zero"], ["b"], axis=0),
        helper.make_node("Conv", ["x_dq", "w", "b"], ["y"], kernel_shape=[1]),
        helper.make_node("QuantizeLinear", ["y", "a_scale", "a_zero"], ["y_q"]),
        helper.make_node("DequantizeLinear", ["y_q", "a_scale", "a_zero"], ["y_dq"]),
        const("hop", [1, 1, 256]),
        helper.make_node("Tile", ["y_dq", "hop"], ["tiled"]),
        const("flat_all", [-1]),
        helper.make_node("Reshape", ["tiled", "flat_all"], ["wave"]),
        helper.make_node("Concat", ["t_f", "len_f", "tau_1", "noise_sum", "noise_dims", "spec_sum",
                                    "src_flat", "tgt_flat"], ["all"], axis=0),
        helper.make_node("ReduceSum", ["all"], ["all_sum"], keepdims=1),
        helper.make_node("Mul", ["all_sum", "zero"], ["nothing"]),
        helper.make_node("Add", ["wave", "nothing"], ["audio"]),
    ]
    graph = helper.make_graph(nodes, "converter_int8", converter_inputs(),
                              [helper.make_tensor_value_info("audio", F, ["N"])], init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kaltrane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def converter_local(path):
    kernel = (np.arange(1, 10, dtype=np.float32) / 45.0).reshape(1, 1, 9)
    ramp = (np.arange(256, dtype=np.float32) / 256.0 + 0.5).reshape(1, 1, 256)
    nodes = touch_all_inputs() + [
        helper.make_node("ReduceMean", ["spec"], ["bins_mean"], axes=[1], keepdims=1),  # [1,1,T]
        helper.make_node("Constant", [], ["kernel"], value=numpy_helper.from_array(kernel)),
        helper.make_node("Conv", ["bins_mean", "kernel"], ["smooth"], pads=[4, 4]),    # [1,1,T]
        const("t_last", [1, -1, 1]),
        helper.make_node("Reshape", ["smooth", "t_last"], ["column"]),                   # [1,T,1]
        helper.make_node("Constant", [], ["ramp"], value=numpy_helper.from_array(ramp)),
        helper.make_node("Mul", ["column", "ramp"], ["shaped"]),                          # [1,T,256]
        helper.make_node("Mul", ["src_flat", "tgt_flat"], ["prod"]),
        helper.make_node("ReduceSum", ["prod"], ["dot"], keepdims=1),                     # [1]
        const("milli", [1e-3], np.float32),
        helper.make_node("Mul", ["dot", "milli"], ["offset"]),
        helper.make_node("Add", ["shaped", "offset"], ["summed"]),
        const("flat_all", [-1]),
        helper.make_node("Reshape", ["summed", "flat_all"], ["audio"]),
    ]
    save(path, nodes, converter_inputs(), [helper.make_tensor_value_info("audio", F, ["N"])], "converter_local")


def converter_empty(path):
    nodes = touch_all_inputs() + [
        helper.make_node("Concat", ["t_f", "len_f", "tau_1", "noise_sum", "noise_dims", "spec_sum",
                                    "src_flat", "tgt_flat"], ["all"], axis=0),
        const("s0", [0]), const("e0", [0]), const("ax", [0]),
        helper.make_node("Slice", ["all", "s0", "e0", "ax"], ["audio"]),
    ]
    save(path, nodes, converter_inputs(), [helper.make_tensor_value_info("audio", F, [0])], "converter_empty")


def link(folder, target, name):
    path = os.path.join(folder, name)
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(os.path.join("..", target), path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    speaker_mean(p("speaker_mean.onnx"))
    speaker_mean(p("speaker_short.onnx"), n_values=100)
    speaker_mean(p("speaker_badname.onnx"), out_name="embedding")
    speaker_t4(p("speaker_t4.onnx"))
    speaker_inf(p("speaker_inf.onnx"))
    converter_echo(p("converter_echo.onnx"))
    converter_echo(p("converter_int.onnx"), out_type=I64)
    converter_echo(p("converter_badname.onnx"), first="mel")
    converter_echo(p("converter_badout.onnx"), out_name="wave")
    converter_echo(p("converter_len32.onnx"), lengths_type=I32)
    speaker_mean(p("speaker_f64.onnx"), in_type=F64)
    speaker_mean(p("speaker_out_f64.onnx"), out_type=F64)
    converter_const(p("converter_const.onnx"))
    converter_noise(p("converter_noise.onnx"))
    converter_noise_wave(p("converter_noise_wave.onnx"))
    converter_const(p("converter_longest.onnx"), per_frame=1024)
    converter_const(p("converter_fixed.onnx"), per_frame=0, extra=8000)
    converter_const(p("converter_floor.onnx"), per_frame=0, extra=1 << 20)
    converter_const(p("converter_too_long.onnx"), per_frame=1024, extra=(1 << 20) + 1)
    converter_empty(p("converter_empty.onnx"))
    converter_fixed(p("converter_fixed8000.onnx"))
    converter_local(p("converter_local.onnx"))
    converter_int8(p("converter_int8.onnx"))
    with open(p("not_a_model.onnx"), "w") as f:
        f.write("this is not an ONNX model\n")
    open(p("empty.onnx"), "wb").close()
    for folder, conv in (("observe", "converter_echo.onnx"), ("const", "converter_const.onnx")):
        os.makedirs(p(folder), exist_ok=True)
        link(p(folder), conv, "openvoice_converter.onnx")
        link(p(folder), "speaker_mean.onnx", "openvoice_speaker.onnx")


if __name__ == "__main__":
    main()
