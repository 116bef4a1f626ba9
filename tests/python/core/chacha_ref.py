"""A small, deliberately plain reference of the engine's random streams.

It is written from the algorithm descriptions alone and shares no code with
the engine, so that the engine's generator can be checked against it: the
ChaCha block function with any (even) number of rounds, the 64-bit seed
expansion, the word stream and the draws built on it, and the ziggurat tables
of the normal draw, computed in exact decimal arithmetic.
"""

import functools
import math
from decimal import Decimal, getcontext, localcontext

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1

SPLITMIX_GAMMA = 0x9E3779B97F4A7C15


def mix(x):
    """One SplitMix64 step."""
    z = (x + SPLITMIX_GAMMA) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def child(seed, k):
    return mix(mix(seed) ^ k)


# --- ChaCha block function -------------------------------------------------

CONSTANTS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)  # "expand 32-byte k"


def _rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & M32


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M32
    s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32
    s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M32
    s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32
    s[b] = _rotl(s[b] ^ s[c], 7)


def key_words(key_bytes):
    assert len(key_bytes) == 32
    return [int.from_bytes(key_bytes[4 * i:4 * i + 4], "little") for i in range(8)]


def block(key, counter, nonce, rounds):
    """The 16 output words of one block.

    key: 8 words; counter: the 64-bit block counter in words 12 (low) and 13;
    nonce: the 64-bit stream number in words 14 (low) and 15.
    """
    assert rounds % 2 == 0
    counter &= M64
    init = list(CONSTANTS) + list(key) + [
        counter & M32, counter >> 32, nonce & M32, (nonce >> 32) & M32]
    s = list(init)
    for _ in range(rounds // 2):
        _quarter(s, 0, 4, 8, 12)
        _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14)
        _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15)
        _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13)
        _quarter(s, 3, 4, 9, 14)
    return [(x + y) & M32 for x, y in zip(s, init)]


def keystream(key, counter, nonce, rounds, n_blocks):
    """Keystream bytes of n_blocks consecutive blocks."""
    out = bytearray()
    for b in range(n_blocks):
        for w in block(key, counter + b, nonce, rounds):
            out += w.to_bytes(4, "little")
    return bytes(out)


# --- 64-bit seed expansion -------------------------------------------------

PCG_MUL = 6364136223846793005
PCG_INC = 11634580027462260723


def seed_key(seed):
    """The 8 key words that a 64-bit seed expands to (one PCG32 output each)."""
    state = seed & M64
    words = []
    for _ in range(8):
        state = (state * PCG_MUL + PCG_INC) & M64
        xorshifted = (((state >> 18) ^ state) >> 27) & M32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & M32)
    return words


class Generator:
    """The ChaCha12 word stream of a seed and the draws built on it."""

    def __init__(self, seed, rounds=12):
        self.key = seed_key(seed)
        self.rounds = rounds
        self.counter = 0
        self.words = []

    def u32(self):
        if not self.words:
            self.words = block(self.key, self.counter, 0, self.rounds)
            self.counter += 1
        return self.words.pop(0)

    def u64(self):
        lo = self.u32()
        return lo | (self.u32() << 32)

    def uniform(self):
        return (self.u64() >> 11) * 2.0**-53

    def below(self, n):
        """Uniform integer in [0, n) from 64-bit outputs."""
        zone = ((n << (64 - n.bit_length())) & M64) - 1
        while True:
            p = self.u64() * n
            if p & M64 <= zone:
                return p >> 64

    def below32(self, n):
        """Uniform integer in [0, n) from 32-bit outputs, n < 2^32."""
        zone = ((n << (32 - n.bit_length())) & M32) - 1
        while True:
            p = self.u32() * n
            if p & M32 <= zone:
                return p >> 32

    def index(self, n):
        return self.below32(n) if n <= M32 else self.below(n)

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.index(i + 1)
            items[i], items[j] = items[j], items[i]
        return items

    def normal(self, tables):
        xs, fs = tables
        r = xs[1]
        while True:
            bits = self.u64()
            i = bits & 0xFF
            negative = bits & 0x100
            x = ((bits >> 11) * 2.0**-53) * xs[i]
            if x < xs[i + 1]:
                return -x if negative else x
            if i == 0:
                while True:
                    a = -math.log(1.0 - self.uniform()) / r
                    b = -math.log(1.0 - self.uniform())
                    if b + b > a * a:
                        break
                x = r + a
                return -x if negative else x
            y = fs[i] + (fs[i + 1] - fs[i]) * self.uniform()
            if y < math.exp(-0.5 * x * x):
                return -x if negative else x


# --- Ziggurat tables -------------------------------------------------------

LAYERS = 256


def _pi():
    # Machin's formula, to the context precision.
    def arctan_inv(x):
        x = Decimal(x)
        total = term = 1 / x
        x2 = x * x
        k = 1
        while True:
            term /= -x2
            nxt = total + term / (2 * k + 1)
            if nxt == total:
                return total
            total = nxt
            k += 1
    return 4 * (4 * arctan_inv(5) - arctan_inv(239))


def _erfc(z, pi):
    # 1 - erf(z) by the power series; the working precision absorbs the
    # cancellation for the arguments used here (z < 3).
    total = term = z
    k = 0
    while True:
        k += 1
        term = -term * z * z / k
        add = term / (2 * k + 1)
        if abs(add) < Decimal(10) ** -(getcontext().prec + 5):
            break
        total += add
    return 1 - 2 / pi.sqrt() * total


def _layers(r, pi):
    """Edges x_0..x_256 of equal-area layers under exp(-x^2/2) whose base
    reaches r, and the miss of the top layer (0 when it closes exactly)."""
    f = lambda x: (-(x * x) / 2).exp()
    tail = (pi / 2).sqrt() * _erfc(r / Decimal(2).sqrt(), pi)
    v = r * f(r) + tail
    xs = [v / f(r), r]
    for _ in range(LAYERS - 2):
        x = xs[-1]
        h = f(x) + v / x
        if h >= 1:
            return xs, h - 1  # the layers run out early: r is too small
        xs.append((-2 * h.ln()).sqrt())
    return xs, f(xs[-1]) + v / xs[-1] - 1


@functools.cache
def ziggurat_tables():
    """(X, F): 257 layer edges and the density exp(-x^2/2) at each, rounded
    to doubles from a 40-digit construction. The base edge r is chosen so
    that the 256 layers of equal area close exactly at the top."""
    with localcontext() as ctx:
        ctx.prec = 40
        pi = _pi()
        lo, hi = Decimal("3.5"), Decimal("3.8")
        for _ in range(90):
            mid = (lo + hi) / 2
            xs, miss = _layers(mid, pi)
            if len(xs) < LAYERS or miss > 0:
                lo = mid
            else:
                hi = mid
        xs, _ = _layers(hi, pi)
        xs = xs + [Decimal(0)]
        fs = [(-(x * x) / 2).exp() for x in xs]
        return [float(x) for x in xs], [float(y) for y in fs]
