#!/usr/bin/python3
"""Derives the built-in OCR model from the PP-OCRv4 text-line recogniser.

The recogniser scores 6,625 classes (CTC blank, the 6,623 lines of its key file, space).
The program only reads printed Latin text, so one Gather keeps the 97 classes of our own
dictionary, in our order: blank, ASCII 48..126, ASCII 33..47, space, space. The input is
[1, 3, 48, width] for any width up to 640 that is a multiple of 8, and the output
[1, width / 8, 97].

The source network learnt mostly from Chinese lines, which have no word spaces: between two
Latin words it gives the space class a fair share but leaves the blank ahead, so a greedy
decoder runs words together. The space scores are multiplied by SPACE_WEIGHT (and kept at most
1) so that a gap the network sees as a likely space reads as one.

The source spells each hard-swish activation out as Add, Clip, Mul and Div, and wraps it in
a scalar scale and shift on either side (y = s * x + t), each a separate small operation that
ONNX Runtime neither fuses nor runs in its blocked layout. The derivation rewrites them in
place, the same function up to float rounding: the scale and shift before the activation go into
the convolution's weights and bias, the scale after it into those weights too (the activation's
slope divided by it), the shift after it into the next convolution's bias where that one pads
nothing, and the activation becomes x * HardSigmoid(x).

ONNX Runtime runs the convolutions in a blocked channel layout, and the Mul and Add of two blocked
tensors of one shape in it too, but not HardSigmoid nor the Add of a scalar: it would reorder the
tensor out of that layout and back around each activation. So the HardSigmoid reads its input
through a 1x1 depthwise Conv of weight 1 (into which ONNX Runtime fuses it), and a remaining
scalar shift becomes such a Conv with that bias.

Beside it, the same network with its backbone's pointwise convolutions and its classifier in 8-bit
integers (quantize_ocr_model.py), which run several times faster on CPUs with 8-bit dot products.

Writes both models gzip-compressed and the dictionary text (95 lines ending in CR LF).
Usage: make_ocr_model.py <ocr-models tarball> <model.onnx.gz> <model-int8.onnx.gz> <dictionary.txt>
"""
import gzip
import io
import sys
import tarfile

import numpy
import onnx

import quantize_ocr_model
from onnx import helper, numpy_helper, TensorProto

MODEL_MEMBER = "package/assets/ch_PP-OCRv4_rec_infer.onnx"
KEYS_MEMBER = "package/assets/ppocr_keys_v1.txt"
SOURCE_CLASSES = 6625
HEIGHT = 48
# The widest input the program gives and the step its widths come in (gpu_ocr/internal.h).
MAX_WIDTH = 640
WIDTH_STEP = 32
SPACE_WEIGHT = 3.0


def dictionary_characters():
    return [chr(c) for c in range(48, 127)] + [chr(c) for c in range(33, 48)] + [" "]


class Graph:
    """The nodes of a graph with their producers, consumers and scalar initializers."""

    def __init__(self, graph):
        self.graph = graph
        for node in [n for n in graph.node if n.op_type == "Constant"]:
            value = numpy_helper.to_array(node.attribute[0].t)
            graph.initializer.append(numpy_helper.from_array(value, name=node.output[0]))
            graph.node.remove(node)
        self.refresh()

    def refresh(self):
        self.initializers = {t.name: t for t in self.graph.initializer}
        self.producer = {o: n for n in self.graph.node for o in n.output}
        self.consumers = {}
        for node in self.graph.node:
            for name in node.input:
                self.consumers.setdefault(name, []).append(node)

    def only_consumer(self, name, op_type):
        users = self.consumers.get(name, [])
        return users[0] if len(users) == 1 and users[0].op_type == op_type else None

    def scalar(self, name):
        if name not in self.initializers:
            return None
        value = numpy_helper.to_array(self.initializers[name])
        return numpy.float32(value.reshape(-1)[0]) if value.size == 1 else None

    def other_scalar(self, node, name):
        """The scalar initializer that `node` combines with `name`."""
        others = [i for i in node.input if i != name]
        return self.scalar(others[0]) if len(others) == 1 and len(node.input) == 2 else None

    def array(self, name):
        return numpy_helper.to_array(self.initializers[name]).astype(numpy.float32)

    def owns(self, node, index):
        """Whether the initializer of `node`'s input is there and used by no other node."""
        return (len(node.input) > index and node.input[index] in self.initializers
                and len(self.consumers[node.input[index]]) == 1)

    def set_array(self, name, value):
        self.initializers[name].CopyFrom(numpy_helper.from_array(value.astype(numpy.float32), name=name))

    def drop_unused(self):
        used = {i for n in self.graph.node for i in n.input}
        kept = [t for t in self.graph.initializer if t.name in used]
        del self.graph.initializer[:]
        self.graph.initializer.extend(kept)


def attribute(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def fold_affine_into_conv(g):
    """Conv -> Mul(s) -> Add(t) becomes one Conv with weights W * s and bias b * s + t."""
    for conv in list(g.graph.node):
        if conv.op_type != "Conv" or not g.owns(conv, 1) or not g.owns(conv, 2):
            continue
        mul = g.only_consumer(conv.output[0], "Mul")
        scale = mul and g.other_scalar(mul, conv.output[0])
        add = scale is not None and g.only_consumer(mul.output[0], "Add")
        shift = add and g.other_scalar(add, mul.output[0])
        if shift is None or shift is False:
            continue
        g.set_array(conv.input[1], g.array(conv.input[1]) * scale)
        g.set_array(conv.input[2], g.array(conv.input[2]) * scale + shift)
        conv.output[0] = add.output[0]
        g.graph.node.remove(mul)
        g.graph.node.remove(add)
        g.refresh()


def fuse_hard_swish(g):
    """x -> Add(3) -> Clip(0, 6) -> Mul(x) -> Div(6) becomes x * HardSigmoid(x)."""
    for clip in list(g.graph.node):
        if clip.op_type != "Clip" or attribute(clip, "min", None) != 0.0 or attribute(clip, "max", None) != 6.0:
            continue
        add = g.producer.get(clip.input[0])
        if add is None or add.op_type != "Add" or len(g.consumers[add.output[0]]) != 1:
            continue
        x = next((a for a, b in (add.input, add.input[::-1]) if g.scalar(b) == 3.0), None)
        mul = x and g.only_consumer(clip.output[0], "Mul")
        if not mul or set(mul.input) != {x, clip.output[0]}:
            continue
        div = g.only_consumer(mul.output[0], "Div")
        if not div or div.input[0] != mul.output[0] or g.scalar(div.input[1]) != 6.0:
            continue
        hard_sigmoid = helper.make_node("HardSigmoid", [x], [clip.output[0]], alpha=1.0 / 6.0, beta=0.5)
        at = list(g.graph.node).index(add)
        g.graph.node.insert(at, hard_sigmoid)
        mul.output[0] = div.output[0]
        for node in (add, clip, div):
            g.graph.node.remove(node)
        g.refresh()


def fold_scale_after_hard_swish(g):
    """Conv -> x * HardSigmoid(x) -> Mul(s) -> Add(t): s goes into the Conv (x' = s x, the slope
    of the HardSigmoid divided by s), t into the bias of a next Conv that pads nothing."""
    for hard_sigmoid in list(g.graph.node):
        if hard_sigmoid.op_type != "HardSigmoid":
            continue
        x = hard_sigmoid.input[0]
        conv = g.producer.get(x)
        if conv is None or conv.op_type != "Conv" or not g.owns(conv, 1) or not g.owns(conv, 2):
            continue
        users = g.consumers[x]
        mul = next((u for u in users if u is not hard_sigmoid), None)
        if len(users) != 2 or mul.op_type != "Mul" or set(mul.input) != {x, hard_sigmoid.output[0]}:
            continue
        scaling = g.only_consumer(mul.output[0], "Mul")
        scale = scaling and g.other_scalar(scaling, mul.output[0])
        if scale is None or scale is False or scale == 0:
            continue
        g.set_array(conv.input[1], g.array(conv.input[1]) * scale)
        g.set_array(conv.input[2], g.array(conv.input[2]) * scale)
        for a in hard_sigmoid.attribute:
            if a.name == "alpha":
                a.f = float(numpy.float32(a.f) / scale)
        mul.output[0] = scaling.output[0]
        g.graph.node.remove(scaling)
        g.refresh()

        add = g.only_consumer(mul.output[0], "Add")
        shift = add and g.other_scalar(add, mul.output[0])
        following = shift is not None and shift is not False and g.only_consumer(add.output[0], "Conv")
        if (not following or following.input[0] != add.output[0] or not g.owns(following, 1)
                or not g.owns(following, 2) or any(attribute(following, "pads", [0])) 
                or attribute(following, "auto_pad", b"NOTSET") not in (b"NOTSET", b"VALID")):
            continue
        weights = g.array(following.input[1])
        g.set_array(following.input[2],
                    g.array(following.input[2]) + shift * weights.reshape(weights.shape[0], -1).sum(axis=1))
        following.input[0] = mul.output[0]
        g.graph.node.remove(add)
        g.refresh()


def depthwise(g, source, output, channels, weight, bias, name):
    """A 1x1 depthwise Conv of `source`: y = weight * x + bias per channel."""
    g.graph.initializer.append(numpy_helper.from_array(
        numpy.full((channels, 1, 1, 1), weight, dtype=numpy.float32), name=name + "_w"))
    g.graph.initializer.append(numpy_helper.from_array(
        numpy.full((channels,), bias, dtype=numpy.float32), name=name + "_b"))
    return helper.make_node("Conv", [source, name + "_w", name + "_b"], [output], name=name,
                            group=channels, kernel_shape=[1, 1])


def blocked_hard_swish(g):
    """x * HardSigmoid(x) [+ t] keeps to the blocked layout: x * HardSigmoid(Conv1x1(x)) and
    Conv1x1(.) + t, both depthwise of weight 1."""
    count = 0
    for hard_sigmoid in list(g.graph.node):
        if hard_sigmoid.op_type != "HardSigmoid":
            continue
        x = hard_sigmoid.input[0]
        conv = g.producer.get(x)
        if conv is None or conv.op_type != "Conv" or conv.input[1] not in g.initializers:
            continue
        users = g.consumers[x]
        mul = next((u for u in users if u is not hard_sigmoid), None)
        if len(users) != 2 or mul.op_type != "Mul" or set(mul.input) != {x, hard_sigmoid.output[0]}:
            continue
        channels = g.initializers[conv.input[1]].dims[0]
        count += 1
        name = f"hard_swish_gate_{count}"
        at = list(g.graph.node).index(hard_sigmoid)
        g.graph.node.insert(at, depthwise(g, x, name + "_in", channels, 1.0, 0.0, name))
        hard_sigmoid.input[0] = name + "_in"
        add = g.only_consumer(mul.output[0], "Add")
        shift = add and g.other_scalar(add, mul.output[0])
        if shift is not None and shift is not False:
            name = f"hard_swish_shift_{count}"
            at = list(g.graph.node).index(add)
            g.graph.node.insert(at, depthwise(g, mul.output[0], add.output[0], channels, 1.0, shift, name))
            g.graph.node.remove(add)
        g.refresh()


def simplify(graph, blocked):
    g = Graph(graph)
    fold_affine_into_conv(g)
    fuse_hard_swish(g)
    if blocked:
        fold_scale_after_hard_swish(g)
        blocked_hard_swish(g)
    g.drop_unused()


def upgrade_to_opset_10(model):
    """Opset 10 (which the 8-bit operations need) takes a Slice's bounds as inputs."""
    for node in model.graph.node:
        if node.op_type != "Slice" or len(node.input) > 1:
            continue
        bounds = {a.name: list(a.ints) for a in node.attribute}
        for key in ("starts", "ends", "axes"):
            if key in bounds:
                name = f"{node.output[0]}_{key}"
                model.graph.initializer.append(
                    numpy_helper.from_array(numpy.array(bounds[key], dtype=numpy.int64), name=name))
                node.input.append(name)
        del node.attribute[:]
    for entry in model.opset_import:
        if entry.domain in ("", "ai.onnx"):
            entry.version = max(entry.version, 10)


def finish(model, picked, space_class):
    """Keeps our dictionary's classes of the output, weights the space and fixes the interface."""
    graph = model.graph
    scores = graph.output[0].name
    indices = numpy_helper.from_array(numpy.array(picked, dtype=numpy.int64), name="dictionary_classes")
    graph.initializer.append(indices)
    graph.node.append(helper.make_node("Gather", [scores, "dictionary_classes"], ["dictionary_scores"], axis=2))
    weights = numpy.ones(len(picked), dtype=numpy.float32)
    weights[[i for i, c in enumerate(picked) if c == space_class]] = SPACE_WEIGHT
    graph.initializer.append(numpy_helper.from_array(weights, name="class_weights"))
    graph.initializer.append(numpy_helper.from_array(numpy.array(1.0, dtype=numpy.float32), name="one"))
    graph.node.append(helper.make_node("Mul", ["dictionary_scores", "class_weights"], ["weighted_scores"]))
    graph.node.append(helper.make_node("Min", ["weighted_scores", "one"], ["probabilities"]))
    del graph.output[:]
    graph.output.append(helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, "steps", 97]))
    # Intermediate shapes recorded for the dynamic width no longer hold.
    del graph.value_info[:]
    onnx.checker.check_model(model)


def set_input_shape(graph):
    if len(graph.input) != 1 or len(graph.output) != 1:
        sys.exit("unexpected model interface")
    if graph.input[0].name != "x":
        sys.exit("input is not named x")
    shape = graph.input[0].type.tensor_type.shape
    del shape.dim[:]
    for d in (1, 3, HEIGHT, "width"):
        if isinstance(d, str):
            shape.dim.add().dim_param = d
        else:
            shape.dim.add().dim_value = d


def write_gzip(model, path):
    data = model.SerializeToString()
    with open(path, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as packed:
            packed.write(data)


def main(tarball, model_out, int8_out, dictionary_out):
    with tarfile.open(tarball, "r:gz") as archive:
        model_bytes = archive.extractfile(MODEL_MEMBER).read()
        keys_text = archive.extractfile(KEYS_MEMBER).read().decode("utf-8")

    keys = keys_text.split("\n")
    if keys and keys[-1] == "":
        keys.pop()
    # Class 0 is the blank, class i (1..len(keys)) is keys[i-1], the last class is the space.
    if len(keys) + 2 != SOURCE_CLASSES:
        sys.exit(f"unexpected key count {len(keys)}")
    space_class = SOURCE_CLASSES - 1
    position = {}
    for index, key in enumerate(keys):
        position.setdefault(key, index + 1)

    picked = [0]
    for character in dictionary_characters():
        picked.append(space_class if character == " " else position[character])
    picked.append(space_class)
    if len(picked) != 97:
        sys.exit("dictionary does not have 97 classes")

    model = onnx.load_model_from_string(model_bytes)
    simplify(model.graph, blocked=True)
    set_input_shape(model.graph)
    finish(model, picked, space_class)
    write_gzip(model, model_out)

    model = onnx.load_model_from_string(model_bytes)
    simplify(model.graph, blocked=True)
    set_input_shape(model.graph)
    quantize_ocr_model.quantize(model, HEIGHT, MAX_WIDTH, WIDTH_STEP)
    upgrade_to_opset_10(model)
    finish(model, picked, space_class)
    write_gzip(model, int8_out)

    with open(dictionary_out, "wb") as out:
        out.write("".join(c + "\r\n" for c in dictionary_characters()).encode("ascii"))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
