#!/usr/bin/env python3
"""Writes a graph with YOLOv8n's layers and shapes and fixed random weights.

It finds nothing; it costs what a real YOLOv8n export costs to run (the
same convolutions, C2f blocks, SPPF, neck and detection head with its DFL
box decoding), for the benchmark of ONNX inference on the CPU. The output is
an export's: 1 x (4 + classes) x N (N = 8400 at 640). Batch norms are folded
into the convolutions, as exports do. Needs python3-onnx and python3-numpy.
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    def __init__(self, seed):
        self.nodes, self.inits, self.count = [], [], 0
        self.rng = np.random.default_rng(seed)

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, dtype=np.float32):
        name = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(self, op, inputs, n_out=1, **attrs):
        outs = [self.name(op.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(op, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def conv(self, x, c1, c2, k=1, s=1, act=True):
        """Conv + folded batch norm + SiLU, as YOLOv8's Conv block."""
        w = self.rng.normal(0, np.sqrt(2.0 / (c1 * k * k)), (c2, c1, k, k))
        b = self.rng.normal(0, 0.01, c2)
        p = k // 2
        y = self.node("Conv", [x, self.const(w), self.const(b)], kernel_shape=[k, k],
                      strides=[s, s], pads=[p, p, p, p])
        if not act:
            return y
        return self.node("Mul", [y, self.node("Sigmoid", [y])])

    def c2f(self, x, c1, c2, n, shortcut):
        c = c2 // 2
        y = self.conv(x, c1, 2 * c)
        a = self.node("Slice", [y, self.const([0], np.int64), self.const([c], np.int64),
                                self.const([1], np.int64)])
        b = self.node("Slice", [y, self.const([c], np.int64), self.const([2 * c], np.int64),
                                self.const([1], np.int64)])
        parts = [a, b]
        for _ in range(n):
            t = self.conv(self.conv(parts[-1], c, c, 3), c, c, 3)
            parts.append(self.node("Add", [parts[-1], t]) if shortcut else t)
        return self.conv(self.node("Concat", parts, axis=1), (2 + n) * c, c2)

    def sppf(self, x, c1, c2):
        c = c1 // 2
        y = [self.conv(x, c1, c)]
        for _ in range(3):
            y.append(self.node("MaxPool", [y[-1]], kernel_shape=[5, 5], pads=[2, 2, 2, 2],
                               strides=[1, 1]))
        return self.conv(self.node("Concat", y, axis=1), 4 * c, c2)

    def up(self, x):
        return self.node("Resize", [x, "", self.const([1, 1, 2, 2])], mode="nearest")


def build(size, nc, seed):
    g = Graph(seed)
    x = g.conv("images", 3, 16, 3, 2)
    x = g.conv(x, 16, 32, 3, 2)
    x = g.c2f(x, 32, 32, 1, True)
    x = g.conv(x, 32, 64, 3, 2)
    p3 = g.c2f(x, 64, 64, 2, True)
    x = g.conv(p3, 64, 128, 3, 2)
    p4 = g.c2f(x, 128, 128, 2, True)
    x = g.conv(p4, 128, 256, 3, 2)
    x = g.c2f(x, 256, 256, 1, True)
    p5 = g.sppf(x, 256, 256)
    # Neck.
    h4 = g.c2f(g.node("Concat", [g.up(p5), p4], axis=1), 384, 128, 1, False)
    o3 = g.c2f(g.node("Concat", [g.up(h4), p3], axis=1), 192, 64, 1, False)
    o4 = g.c2f(g.node("Concat", [g.conv(o3, 64, 64, 3, 2), h4], axis=1), 192, 128, 1, False)
    o5 = g.c2f(g.node("Concat", [g.conv(o4, 128, 128, 3, 2), p5], axis=1), 384, 256, 1, False)
    # Head: per level a box branch (4 x 16 DFL bins) and a class branch.
    c_box, c_cls = 64, max(64, min(nc, 100))
    levels = []
    total = 0
    for feat, ch, stride in ((o3, 64, 8), (o4, 128, 16), (o5, 256, 32)):
        n = (size // stride) ** 2
        total += n
        box = g.conv(g.conv(g.conv(feat, ch, c_box, 3), c_box, c_box, 3), c_box, 64, 1, act=False)
        cls = g.conv(g.conv(g.conv(feat, ch, c_cls, 3), c_cls, c_cls, 3), c_cls, nc, 1, act=False)
        both = g.node("Concat", [box, cls], axis=1)
        levels.append(g.node("Reshape", [both, g.const([1, 64 + nc, n], np.int64)]))
    allv = g.node("Concat", levels, axis=2)
    box = g.node("Slice", [allv, g.const([0], np.int64), g.const([64], np.int64),
                           g.const([1], np.int64)])
    cls = g.node("Slice", [allv, g.const([64], np.int64), g.const([64 + nc], np.int64),
                           g.const([1], np.int64)])
    # DFL: softmax over 16 bins per side, their expectation by a 1x1 convolution.
    bins = g.node("Reshape", [box, g.const([1, 4, 16, total], np.int64)])
    bins = g.node("Transpose", [bins], perm=[0, 2, 1, 3])
    soft = g.node("Softmax", [bins], axis=1)
    dist = g.node("Conv", [soft, g.const(np.arange(16, dtype=np.float32).reshape(1, 16, 1, 1))],
                  kernel_shape=[1, 1])
    dist = g.node("Reshape", [dist, g.const([1, 4, total], np.int64)])
    # The distances are taken as the box (the anchors' offsets change no cost worth measuring).
    out = g.node("Concat", [dist, g.node("Sigmoid", [cls])], axis=1)
    g.nodes.append(helper.make_node("Identity", [out], ["output0"]))
    graph = helper.make_graph(
        g.nodes, "yolov8n_shapes",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 4 + nc, total])],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="korvel yolov8n_shapes_onnx.py")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--out", required=True)
    p.add_argument("--imgsz", type=int, default=640)
    p.add_argument("--classes", type=int, default=80)
    p.add_argument("--seed", type=int, default=8)
    args = p.parse_args(argv)
    onnx.save(build(args.imgsz, args.classes, args.seed), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
