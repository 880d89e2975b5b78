"""32-bit float arithmetic for the model: each operation on two float32 values is done in
double and rounded once to float32, which equals the float32 operation exactly."""
import math
import struct

_PACK = struct.Struct("<f")


def f32(x):
    return _PACK.unpack(_PACK.pack(x))[0]


def add(a, b):
    return f32(a + b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    return f32(a / b)


def sqrt(a):
    return f32(math.sqrt(a))
