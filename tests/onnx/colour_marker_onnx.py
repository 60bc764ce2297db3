#!/usr/bin/env python3
"""Writes a YOLO model as ONNX whose fixed-weight layers find colour markers.

The graph takes the common YOLO input (1 x 3 x S x S, RGB in 0..1) and gives
the output of a YOLOv8 export (1 x (4 + classes) x N) or of a YOLOv5 export
(1 x N x (5 + classes), objectness then class scores). Its layers do what the
stand-in runtime's colour-marker model does, so that the service's results on
the two can be compared:

  1. colour ranges: 1x1 convolutions and ReLUs give, per class, a mask of the
     pixels inside the class's RGB range (exact for 8-bit input);
  2. components: each masked pixel carries its coordinates (as x + 1, y + 1,
     S - x, S - y and a raster key); `reach` rounds of a 3x3 max-pool limited
     to the mask spread the largest of each over the 8-connected component,
     so every pixel of a component ends with the component's box (a pixel
     `reach` steps from the component's far corner gets a smaller one);
  3. one candidate per component: the pixel whose raster key is the
     component's first, with the box's centre and size and `score` in its
     class, when the component has at least `min_area` pixels (see
     `candidates` for how small ones are counted).

Every pixel is a candidate (N = S * S); all but one per component score 0.
A component wider or taller than `reach` pixels of the input gets more than
one candidate, with boxes too small.
Needs python3-onnx and python3-numpy (Debian).
"""
import argparse
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    """Nodes and constants of the graph being built."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, stem="c"):
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=np.float32), name))
        return name

    def node(self, op, inputs, stem=None, **attrs):
        out = self.name(stem or op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def affine(self, x, weights, bias):
        """A 1x1 convolution: output channel o is sum_i weights[o][i] * x_i + bias[o]."""
        w = np.asarray(weights, dtype=np.float32)
        w = w.reshape(w.shape[0], w.shape[1], 1, 1)
        return self.node("Conv", [x, self.const(w, "w"), self.const(bias, "b")],
                         "affine", kernel_shape=[1, 1])

    def relu(self, x):
        return self.node("Relu", [x])

    def mul(self, a, b):
        return self.node("Mul", [a, b])



def colour_masks(g, image, classes):
    """Per class a 0/1 mask of the pixels whose R, G and B lie in its range."""
    nc = len(classes)
    # 1 - u for the six bounds of each class, u >= 1 inside a bound, u <= -1 outside.
    weights, bias = [], []
    for cls in classes:
        for k in range(3):
            lo, hi = cls["rgb_min"][k], cls["rgb_max"][k]
            row = [0.0, 0.0, 0.0]
            row[k] = -2 * 255.0  # u = 2 * (255 x - lo + 0.5)
            weights.append(list(row)); bias.append(1 + 2 * (lo - 0.5))
            row[k] = 2 * 255.0   # u = 2 * (hi + 0.5 - 255 x)
            weights.append(list(row)); bias.append(1 - 2 * (hi + 0.5))
    one_minus_u = g.affine(image, weights, bias)
    # step = relu(1 - relu(1 - u)): 1 where u >= 1, 0 where u <= -1.
    inner = g.relu(one_minus_u)
    n = 6 * nc
    steps = g.relu(g.affine(inner, -np.eye(n), np.ones(n)))
    # All six bounds met: sum - 5 is 1, else 0 or below.
    sums = np.zeros((nc, n))
    for c in range(nc):
        sums[c, 6 * c:6 * c + 6] = 1
    return g.relu(g.affine(steps, sums, -5 * np.ones(nc)))


KEYS = 5  # per class: x + 1, y + 1, S - x, S - y, S * S - (y * S + x)


def coordinate_maps(size, nc):
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    per_class = np.stack([x + 1, y + 1, size - x, size - y, size * size - (y * size + x)])
    return np.concatenate([per_class] * nc)[None].astype(np.float32)


def expand(nc, width):
    """1x1 weights copying class c's channel into channels c * width .. c * width + width - 1."""
    w = np.zeros((nc * width, nc))
    for c in range(nc):
        w[c * width:(c + 1) * width, c] = 1
    return w


def components(g, masks, nc, size, reach):
    """The propagated and the own key maps (nc * KEYS channels each) and the expanded mask."""
    mask_keys = g.affine(masks, expand(nc, KEYS), np.zeros(nc * KEYS))
    own = g.mul(mask_keys, g.const(coordinate_maps(size, nc), "coords"))
    spread = own
    for _ in range(reach):
        pooled = g.node("MaxPool", [spread], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                        strides=[1, 1])
        spread = g.mul(pooled, mask_keys)
    return spread, own


def at_least(g, x, nc, t):
    """1 where the whole number x >= t, else 0 (per channel): min(relu(x - t + 1), 1)."""
    a = g.relu(g.affine(x, np.eye(nc), (1 - t) * np.ones(nc)))
    return g.affine(g.relu(g.affine(a, -np.eye(nc), np.ones(nc))), -np.eye(nc), np.ones(nc))


def window_count(g, masks, nc, min_area):
    """Per class, the masked pixels in rows y .. y + r and columns x - r .. x + r (r = min_area - 1)."""
    r = max(min_area - 1, 0)
    rows = g.node("Conv", [masks, g.const(np.ones((nc, 1, 1, 2 * r + 1)), "w")], "rowsum",
                  kernel_shape=[1, 2 * r + 1], pads=[0, r, 0, r], group=nc)
    return g.node("Conv", [rows, g.const(np.ones((nc, 1, r + 1, 1)), "w")], "colsum",
                  kernel_shape=[r + 1, 1], pads=[0, 0, r, 0], group=nc)


def candidates(g, masks, spread, own, nc, size, min_area, score):
    """Boxes (cx, cy, w, h; 4 channels) and per-class 0/1 'first pixel of a kept component'."""
    both = g.node("Concat", [spread, own], axis=1)
    width = 2 * nc * KEYS
    # first_c = relu(1 - (spread key - own key)) on the mask.
    w = np.zeros((nc, width)); b = np.ones(nc)
    for c in range(nc):
        w[c, c * KEYS + 4] = -1
        w[c, nc * KEYS + c * KEYS + 4] = 1
    first = g.mul(g.relu(g.affine(both, w, b)), masks)
    # Per class box from the spread maps: w = P0 + P2 - S, h = P1 + P3 - S,
    # cx = (P0 - P2 + S) / 2, cy = (P1 - P3 + S) / 2.
    w = np.zeros((4 * nc, width)); b = np.zeros(4 * nc)
    for c in range(nc):
        p = c * KEYS
        w[4 * c + 0, p + 0], w[4 * c + 0, p + 2], b[4 * c + 0] = 0.5, -0.5, size / 2
        w[4 * c + 1, p + 1], w[4 * c + 1, p + 3], b[4 * c + 1] = 0.5, -0.5, size / 2
        w[4 * c + 2, p + 0], w[4 * c + 2, p + 2], b[4 * c + 2] = 1, 1, -size
        w[4 * c + 3, p + 1], w[4 * c + 3, p + 3], b[4 * c + 3] = 1, 1, -size
    boxes = g.affine(both, w, b)
    # Kept: at least min_area pixels. A component min_area wide or tall has
    # them; a smaller one lies within min_area - 1 rows from its first pixel
    # and as many columns to either side, so the class's pixels in that
    # window, when its box also holds enough, stand for its own count.
    pick_w = np.zeros((nc, 4 * nc)); pick_h = np.zeros((nc, 4 * nc))
    for c in range(nc):
        pick_w[c, 4 * c + 2] = 1
        pick_h[c, 4 * c + 3] = 1
    widths = g.affine(boxes, pick_w, np.zeros(nc))
    heights = g.affine(boxes, pick_h, np.zeros(nc))
    wide = at_least(g, widths, nc, min_area)
    tall = at_least(g, heights, nc, min_area)
    roomy = at_least(g, g.mul(widths, heights), nc, min_area)
    crowded = at_least(g, window_count(g, masks, nc, min_area), nc, min_area)
    either = g.node("Add", [g.node("Add", [wide, tall]), g.mul(roomy, crowded)])
    kept = at_least(g, either, nc, 1)
    first = g.mul(first, kept)
    # The box of the candidate's class (masks of two classes never share a pixel).
    gated = g.mul(boxes, g.affine(first, expand(nc, 4), np.zeros(4 * nc)))
    summed = np.zeros((4, 4 * nc))
    for c in range(nc):
        summed[:, 4 * c:4 * c + 4] = np.eye(4)
    box = g.affine(gated, summed, np.zeros(4))
    return box, first


def build(args, classes):
    nc = len(classes)
    size = args.imgsz
    g = Graph()
    masks = colour_masks(g, "images", classes)
    spread, own = components(g, masks, nc, size, args.reach)
    box, first = candidates(g, masks, spread, own, nc, size, args.min_area, args.score)
    n = size * size
    if args.layout == "grid":  # not a YOLO output: the maps before they are flattened
        scores = g.affine(first, args.score * np.eye(nc), np.zeros(nc))
        out = g.node("Concat", [box, scores], axis=1)
        out_shape = [1, 4 + nc, size, size]
    elif args.layout == "v8":
        scores = g.affine(first, args.score * np.eye(nc), np.zeros(nc))
        maps = g.node("Concat", [box, scores], axis=1)
        attrs = 4 + nc
        out_shape = [1, attrs, n]
        flat = g.node("Reshape", [maps, g.node_const_int64([1, attrs, n])])
        out = flat
    else:
        objectness = g.affine(first, np.ones((1, nc)), np.zeros(1))
        cls = g.affine(masks, args.score * np.eye(nc), np.zeros(nc))
        maps = g.node("Concat", [box, objectness, cls], axis=1)
        attrs = 5 + nc
        out_shape = [1, n, attrs]
        flat = g.node("Reshape", [maps, g.node_const_int64([1, attrs, n])])
        out = g.node("Transpose", [flat], perm=[0, 2, 1])
    g.nodes.append(helper.make_node("Identity", [out], ["output0"]))
    graph = helper.make_graph(
        g.nodes, "colour_markers",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, out_shape)],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="korvel colour_marker_onnx.py")
    model.ir_version = 8
    names = {i: name for i, name in enumerate(args.names[:nc])}
    if names:
        helper.set_model_props(model, {"names": repr(names), "imgsz": repr([size, size]),
                                       "task": "detect"})
    onnx.checker.check_model(model)
    return model


def int64_const(g, values):
    name = g.name("shape")
    g.inits.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), name))
    return name


Graph.node_const_int64 = lambda self, values: int64_const(self, values)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--markers", required=True, help="colour-marker model (JSON) to take the classes from")
    p.add_argument("--out", required=True)
    p.add_argument("--layout", choices=["v8", "v5", "grid"],
                   help="YOLOv8's output, YOLOv5's, or (for tests) the unflattened maps", default="v8")
    p.add_argument("--imgsz", type=int, default=320)
    p.add_argument("--reach", type=int, default=0,
                   help="largest component side in input pixels (default: 0.3 imgsz)")
    p.add_argument("--classes", type=int, default=0, help="keep only the first N classes")
    p.add_argument("--names", default="chicken,cutting_board",
                   help="comma-separated class names for the metadata ('' for none)")
    args = p.parse_args(argv)
    markers = json.load(open(args.markers))
    classes = markers["classes"]
    if args.classes:
        classes = classes[:args.classes]
    args.names = [n for n in args.names.split(",") if n]
    args.min_area = markers["min_area"]
    args.score = markers["score"]
    if args.reach <= 0:
        args.reach = max(1, args.imgsz * 3 // 10)
    model = build(args, classes)
    onnx.save(model, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
