"""Derives the 8-bit recogniser from the float one (imported by make_ocr_model.py).

The backbone's pointwise (1x1) convolutions carry nearly all of the network's arithmetic. Each of
them (but the squeeze-and-excite pair, which runs on one pixel) becomes a QLinearConv: its input
quantised to uint8 with one scale and zero point for the tensor, its weights to int8 with one
scale per output channel, its bias to int32 at the product of the two scales, and its output
quantised again and dequantised for the float operations that follow. The depthwise convolutions,
the activations and the neck stay in float: with the depthwise ones in 8 bits too, the network read
0 for O and lost apostrophes on rows the float one reads. The head's classifier takes 8 bits too
(quantize_head), its Softmax stays in float.

The weights take 8 bits (int8 about 0): 7 bits lost a third of the rows of blurred text. On a CPU
without 8-bit dot products (AVX2, or AVX-512 without VNNI) the runtime multiplies uint8 by int8 with
an instruction that sums two products into 16 bits and saturates (255 * 127 * 2 does not fit), so
readings would differ by CPU. The session asks the runtime for its exact form there
("session.x64quantprecision"): on such a CPU alone it moves the weights to uint8 about 128 (the same
numbers) and runs its uint8 by uint8 kernels, which widen both to 16 bits before a multiply-add into
32 bits; with 8-bit dot products it keeps the int8 weights, whose products it sums into 32 bits.
Either way every CPU computes the same integers.

The activation scales come from running the float network (in numpy) on rendered rows of light text
on dark panels, in the fonts and sizes the readers crop (every fourth one drawn small and scaled up
to the network's height, as a small label reaches it), and taking each tensor's range. Everything
here is seeded, so the same package gives the same model.

One scale for a whole tensor leaves the channels of small range a few levels of the 256. Before
quantising, each pointwise convolution's input channels are evened out, the same function up to
float rounding: channel c of its input is divided by s_c in the depthwise convolution that makes
it (its weights and bias), the activation's 1x1 helper that reads it back for the HardSigmoid
multiplies it by s_c again, and the pointwise weights that read the channel are multiplied by
s_c. s_c = r_c^0.7 / w_c^0.3 (r_c the channel's reach on the first rows, w_c its largest weight)
moves most of the spread into the weights, which have a scale per output channel; it read the
generated rows and the loot screens best of the exponents tried (0.3 to 0.9).
"""
import numpy
from onnx import helper, numpy_helper, TensorProto

CALIBRATION_ROWS = 48
FONTS = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
]
WEIGHT_LIMIT = 127
SMALL_EVERY = 4
EQUALISING_ROWS = 16
EQUALISING_POWER = 0.7
HEAD_CLASSES = 6625


def calibration_rows(height, max_width, step):
    """Network inputs [1, 3, height, width] of rendered rows, as the program fills them."""
    from PIL import Image, ImageDraw, ImageFilter, ImageFont

    random = numpy.random.default_rng(20240617)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    others = "0123456789:-.'()/%+#,"
    rows = []
    for index in range(CALIBRATION_ROWS):
        words = []
        for _ in range(int(random.integers(1, 6))):
            pool = letters if random.random() < 0.7 else letters + others
            words.append("".join(random.choice(list(pool), int(random.integers(1, 9)))))
        if random.random() < 0.5:
            words.append(f"{int(random.integers(0, 60)):02d}:{int(random.integers(0, 60)):02d}")
        text = " ".join(words)
        font = ImageFont.truetype(FONTS[index % len(FONTS)], int(random.integers(26, 40)))
        left, top, right, bottom = font.getbbox(text)
        width = min(max_width, right - left + 12)
        paper = tuple(int(v) for v in random.integers(5, 90, 3))
        ink = tuple(int(v) for v in random.integers(150, 256, 3))
        if random.random() < 0.2:
            paper, ink = ink, paper
        image = Image.new("RGB", (width, height), paper)
        ImageDraw.Draw(image).text((6 - left, (height - (bottom - top)) // 2 - top), text, font=font, fill=ink)
        if index % SMALL_EVERY == 0:
            shrink = 0.3 + 0.25 * (index % 5) / 4
            image = image.resize((max(1, int(width * shrink)), max(1, int(height * shrink))), Image.BOX)
            image = image.resize((width, height), Image.BILINEAR)
        if random.random() < 0.4:
            image = image.filter(ImageFilter.GaussianBlur(float(random.uniform(0.4, 1.2))))
        pixels = numpy.asarray(image, dtype=numpy.float32)
        if random.random() < 0.4:
            pixels = numpy.clip(pixels + random.normal(0, 6, pixels.shape), 0, 255).astype(numpy.float32)
        planes = pixels.transpose(2, 0, 1) / 127.5 - 1.0
        padded = -(-width // step) * step
        tensor = numpy.zeros((1, 3, height, min(max_width, padded)), dtype=numpy.float32)
        tensor[0, :, :, :width] = planes
        rows.append(tensor)
    return rows


def attribute(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def conv(x, w, b, node):
    groups = attribute(node, "group", 1)
    strides = attribute(node, "strides", [1, 1])
    pads = attribute(node, "pads", [0, 0, 0, 0])
    out_channels, per_group, kh, kw = w.shape
    x = numpy.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    height = (x.shape[2] - kh) // strides[0] + 1
    width = (x.shape[3] - kw) // strides[1] + 1
    y = numpy.zeros((out_channels, height, width), dtype=numpy.float32)
    for i in range(kh):
        for j in range(kw):
            tap = x[0, :, i:i + strides[0] * height:strides[0], j:j + strides[1] * width:strides[1]]
            if groups == 1:
                y += (w[:, :, i, j] @ tap.reshape(tap.shape[0], -1)).reshape(y.shape)
            elif per_group == 1 and groups == out_channels:
                y += w[:, 0, i, j][:, None, None] * tap
            else:
                raise ValueError(f"unsupported grouping in {node.name}")
    if b is not None:
        y += b[:, None, None]
    return y[None]


def evaluate(graph, initializers, wanted, x):
    """The float values of the `wanted` tensors for input x (only the backbone's operations)."""
    values = {graph.input[0].name: x}

    def get(name):
        return values[name] if name in values else initializers[name]

    for node in graph.node:
        if wanted <= values.keys():
            break
        op = node.op_type
        if any(i and i not in values and i not in initializers for i in node.input):
            continue
        inputs = [get(i) for i in node.input if i]
        if op == "Conv":
            result = conv(inputs[0], inputs[1], inputs[2] if len(inputs) > 2 else None, node)
        elif op == "HardSigmoid":
            alpha, beta = attribute(node, "alpha", 0.2), attribute(node, "beta", 0.5)
            result = numpy.clip(alpha * inputs[0] + beta, 0, 1)
        elif op == "Mul":
            result = inputs[0] * inputs[1]
        elif op == "Add":
            result = inputs[0] + inputs[1]
        elif op == "Relu":
            result = numpy.maximum(inputs[0], 0)
        elif op == "BatchNormalization":
            scale, shift, mean, variance = (v[:, None, None] for v in inputs[1:5])
            epsilon = attribute(node, "epsilon", 1e-5)
            result = (inputs[0] - mean) / numpy.sqrt(variance + epsilon) * scale + shift
        elif op == "GlobalAveragePool":
            result = inputs[0].mean(axis=(2, 3), keepdims=True)
        else:
            # The neck and head; nothing the backbone's convolutions read.
            continue
        values[node.output[0]] = result.astype(numpy.float32)
    if not wanted <= values.keys():
        raise ValueError("calibration did not reach every quantised convolution")
    return values


def quantized_convs(graph, initializers):
    """The convolutions that run in 8 bits: the backbone's pointwise ones but the
    squeeze-and-excite pairs."""
    producer = {o: n for n in graph.node for o in n.output}
    picked = []
    for node in graph.node:
        if node.op_type == "AveragePool":
            break
        if node.op_type != "Conv" or node.input[1] not in initializers:
            continue
        source = producer.get(node.input[0])
        if node.input[0] == graph.input[0].name or (source and source.op_type in ("GlobalAveragePool", "Relu")):
            continue
        if attribute(node, "group", 1) != 1 or list(attribute(node, "kernel_shape", [])) != [1, 1]:
            continue
        picked.append(node)
    return picked


def equalise_inputs(graph, initializers, convs, rows):
    """Evens out the input channels of each pointwise convolution that reads x * HardSigmoid(x)
    of a depthwise one (the module's docstring); updates `initializers` and the graph's tensors."""
    producer = {o: n for n in graph.node for o in n.output}
    consumers = {}
    for n in graph.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)

    def owned(node, index):
        return len(node.input) > index and node.input[index] in initializers and len(consumers[node.input[index]]) == 1

    plans = []
    for node in convs:
        mul = producer.get(node.input[0])
        if mul is None or mul.op_type != "Mul" or len(consumers[mul.output[0]]) != 1 or not owned(node, 1):
            continue
        x, gate = mul.input
        if producer.get(gate) is None or producer[gate].op_type != "HardSigmoid":
            x, gate = gate, x
        hard_sigmoid = producer.get(gate)
        if hard_sigmoid is None or hard_sigmoid.op_type != "HardSigmoid":
            continue
        reader = producer.get(hard_sigmoid.input[0])
        maker = producer.get(x)
        if (reader is None or reader.op_type != "Conv" or reader.input[0] != x or not owned(reader, 1)
                or maker is None or maker.op_type != "Conv" or not owned(maker, 1) or not owned(maker, 2)
                or {id(u) for u in consumers[x]} != {id(mul), id(reader)}):
            continue
        plans.append((node, maker, reader))
    wanted = {n.input[0] for n, _, _ in plans}
    reach = {}
    for row in rows:
        values = evaluate(graph, initializers, wanted, row)
        for name in wanted:
            r = numpy.abs(values[name][0]).reshape(values[name].shape[1], -1).max(axis=1)
            reach[name] = numpy.maximum(reach[name], r) if name in reach else r
    tensors = {t.name: t for t in graph.initializer}

    def put(name, value):
        initializers[name] = value.astype(numpy.float32)
        tensors[name].CopyFrom(numpy_helper.from_array(initializers[name], name=name))

    for node, maker, reader in plans:
        weights = initializers[node.input[1]]
        weight_reach = numpy.abs(weights).max(axis=(0, 2, 3))
        r = reach[node.input[0]]
        scale = numpy.where((r > 0) & (weight_reach > 0),
                            r ** EQUALISING_POWER / numpy.maximum(weight_reach, 1e-12) ** (1 - EQUALISING_POWER), 1.0)
        # Centred on 1 (geometrically), so that the float ranges stay where they were.
        scale = (scale / numpy.exp(numpy.mean(numpy.log(scale)))).astype(numpy.float32)
        put(node.input[1], weights * scale[None, :, None, None])
        put(maker.input[1], initializers[maker.input[1]] / scale[:, None, None, None])
        put(maker.input[2], initializers[maker.input[2]] / scale)
        put(reader.input[1], initializers[reader.input[1]] * scale[:, None, None, None])


def activation_parameters(low, high):
    """uint8 scale and zero point of a range (widened to hold 0)."""
    low, high = min(float(low), 0.0), max(float(high), 0.0)
    scale = (high - low) / 255.0 if high > low else 1.0
    zero = int(numpy.clip(round(-low / scale), 0, 255))
    return numpy.float32(scale), numpy.uint8(zero)


def ungated(nodes, initializers, dequantized):
    """Drops the weight-1 helper Conv between a quantised convolution's dequantised output and its
    HardSigmoid. That output leaves the 8-bit convolution in the plain layout; through the helper,
    the runtime would reorder it into the blocked layout for the helper and the gate back out for
    the Mul, where the HardSigmoid and Mul on the plain tensor compute the same values."""
    consumers = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    dropped = set()
    for n in nodes:
        if n.op_type != "Conv" or n.input[0] not in dequantized or len(n.input) < 2:
            continue
        w = initializers.get(n.input[1])
        b = initializers.get(n.input[2]) if len(n.input) > 2 else numpy.zeros(1, numpy.float32)
        users = consumers.get(n.output[0], [])
        if (w is None or b is None or w.shape[1:] != (1, 1, 1) or attribute(n, "group", 1) != w.shape[0]
                or numpy.any(w != 1.0) or numpy.any(b != 0.0)
                or len(users) != 1 or users[0].op_type != "HardSigmoid"):
            continue
        users[0].input[0] = n.input[0]
        dropped.add(id(n))
    return [n for n in nodes if id(n) not in dropped]


def quantize_head(model, initializers):
    """The classifier (a MatMul of 120 features by the 6,625 classes, then an Add of the bias) becomes
    one DynamicQuantizeMatMul: the runtime quantises its input to uint8 per reading, and the weights
    are uint8 about 128 with a scale per class. Its 3 MB of float weights were streamed once per
    reading; uint8 by uint8 widens both to 16 bits on every CPU, so the products are exact on each."""
    graph = model.graph
    consumers = {}
    for n in graph.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    for n in list(graph.node):
        if n.op_type != "MatMul" or n.input[1] not in initializers:
            continue
        weights = initializers[n.input[1]]
        users = consumers.get(n.output[0], [])
        if weights.ndim != 2 or weights.shape[1] != HEAD_CLASSES or len(users) != 1 or users[0].op_type != "Add":
            continue
        add = users[0]
        bias = next(i for i in add.input if i != n.output[0])
        if bias not in initializers or initializers[bias].shape != (HEAD_CLASSES,):
            continue
        reach = numpy.abs(weights).max(axis=0)
        scale = numpy.where(reach > 0, reach / WEIGHT_LIMIT, 1.0).astype(numpy.float32)
        shifted = numpy.clip(numpy.round(weights / scale[None, :]), -WEIGHT_LIMIT, WEIGHT_LIMIT) + 128
        names = [n.input[1] + suffix for suffix in ("_u8", "_scale", "_zero")]
        for name, value in zip(names, (shifted.astype(numpy.uint8), scale,
                                       numpy.full(HEAD_CLASSES, 128, numpy.uint8))):
            graph.initializer.append(numpy_helper.from_array(value, name=name))
        node = helper.make_node("DynamicQuantizeMatMul", [n.input[0], *names, bias], [add.output[0]],
                                name=(n.name or n.output[0]) + "_quantized", domain="com.microsoft")
        graph.node.insert(list(graph.node).index(n), node)
        graph.node.remove(n)
        graph.node.remove(add)
        model.opset_import.append(helper.make_opsetid("com.microsoft", 1))
        return
    raise ValueError("the classifier's MatMul and Add were not found")


def quantize(model, height, max_width, step):
    """Rewrites `model` (the float recogniser before its head) in place."""
    graph = model.graph
    initializers = {t.name: numpy_helper.to_array(t).astype(numpy.float32)
                    if t.data_type == TensorProto.FLOAT else numpy_helper.to_array(t)
                    for t in graph.initializer}
    convs = quantized_convs(graph, initializers)
    rows = calibration_rows(height, max_width, step)
    equalise_inputs(graph, initializers, convs, rows[:EQUALISING_ROWS])
    wanted = {n.input[0] for n in convs} | {n.output[0] for n in convs}
    low = {name: numpy.inf for name in wanted}
    high = {name: -numpy.inf for name in wanted}
    for row in rows:
        values = evaluate(graph, initializers, wanted, row)
        for name in wanted:
            lo, hi = values[name].min(), values[name].max()
            low[name] = min(low[name], float(lo))
            high[name] = max(high[name], float(hi))

    def add(value, name):
        graph.initializer.append(numpy_helper.from_array(value, name=name))
        return name

    quantized_inputs = {}
    nodes = list(graph.node)
    rewritten = []
    for node in nodes:
        if node not in convs:
            rewritten.append(node)
            continue
        source = node.input[0]
        if source not in quantized_inputs:
            scale, zero = activation_parameters(low[source], high[source])
            names = (add(numpy.array(scale, dtype=numpy.float32), source + "_scale"),
                     add(numpy.array(zero, dtype=numpy.uint8), source + "_zero"))
            rewritten.append(helper.make_node("QuantizeLinear", [source, *names], [source + "_u8"],
                                              name=source + "_quantize"))
            quantized_inputs[source] = (scale, names)
        x_scale, (x_scale_name, x_zero_name) = quantized_inputs[source]
        weights = initializers[node.input[1]]
        bias = initializers[node.input[2]] if len(node.input) > 2 else numpy.zeros(weights.shape[0], numpy.float32)
        reach = numpy.abs(weights.reshape(weights.shape[0], -1)).max(axis=1)
        # A channel of (nearly) no weights keeps its bias within int32.
        w_scale = numpy.maximum(reach / WEIGHT_LIMIT, numpy.abs(bias) / (x_scale * 2.0**30))
        w_scale = numpy.where(w_scale > 0, w_scale, 1.0).astype(numpy.float32)
        w_int = numpy.clip(numpy.round(weights / w_scale[:, None, None, None]), -WEIGHT_LIMIT, WEIGHT_LIMIT)
        b_int = numpy.round(bias / (x_scale * w_scale)).astype(numpy.int32)
        y_scale, y_zero = activation_parameters(low[node.output[0]], high[node.output[0]])
        prefix = node.name or node.output[0]
        inputs = [
            source + "_u8", x_scale_name, x_zero_name,
            add(w_int.astype(numpy.int8), prefix + "_w_i8"),
            add(w_scale, prefix + "_w_scale"),
            add(numpy.zeros(weights.shape[0], numpy.int8), prefix + "_w_zero"),
            add(numpy.array(y_scale, dtype=numpy.float32), prefix + "_y_scale"),
            add(numpy.array(y_zero, dtype=numpy.uint8), prefix + "_y_zero"),
            add(b_int, prefix + "_b_i32"),
        ]
        keep = [a for a in node.attribute if a.name in ("group", "kernel_shape", "pads", "strides", "dilations")]
        qconv = helper.make_node("QLinearConv", inputs, [prefix + "_y_u8"], name=prefix + "_q")
        qconv.attribute.extend(keep)
        rewritten.append(qconv)
        rewritten.append(helper.make_node(
            "DequantizeLinear", [prefix + "_y_u8", prefix + "_y_scale", prefix + "_y_zero"], [node.output[0]],
            name=prefix + "_dequantize"))
    del graph.node[:]
    graph.node.extend(ungated(rewritten, initializers, {n.output[0] for n in convs}))
    quantize_head(model, initializers)
    used = {i for n in graph.node for i in n.input}
    kept = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)

