"""The engine's random streams against an independent reference.

chacha_ref is first checked against the ChaCha20 keystream of the
`cryptography` package; at 12 rounds it is then the oracle for the engine's
generator.
"""

import math

import numpy as np
import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

import chacha_ref as ref
from gralven import _gralven

t = _gralven._testing

M64 = (1 << 64) - 1

KEYS = [bytes(range(32)), bytes(32), bytes([0xFF] * 32), bytes((7 * i + 3) % 256 for i in range(32))]


def chacha20(key, counter, nonce, n_bytes):
    # The 16-byte nonce of this cipher is the initial state words 12..15:
    # our 64-bit block counter then our 64-bit stream number, little-endian.
    iv = counter.to_bytes(8, "little") + nonce.to_bytes(8, "little")
    return Cipher(algorithms.ChaCha20(key, iv), mode=None).encryptor().update(bytes(n_bytes))


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("counter, nonce", [(0, 0), (1, 0x4A000000), (123456, 0xDEADBEEFCAFEF00D)])
def test_reference_reproduces_chacha20(key, counter, nonce):
    expected = chacha20(key, counter, nonce, 64 * 3)
    assert ref.keystream(ref.key_words(key), counter, nonce, 20, 3) == expected


@pytest.mark.parametrize("key", KEYS[:2])
@pytest.mark.parametrize("counter", [0, 9, 2**32 - 3, 2**64 - 2])
@pytest.mark.parametrize("rounds", [12, 20, 8])
def test_engine_block_function(key, counter, rounds):
    nonce = 0x0123456789ABCDEF
    words = t.chacha_blocks(key, counter, nonce, rounds, 6)
    assert words.dtype == np.uint32
    expected = ref.keystream(ref.key_words(key), counter, nonce, rounds, 6)
    assert words.tobytes() == expected  # also checks the 64-bit counter's carry and wrap
    if rounds == 20 and counter + 6 < 2**32:
        assert words.tobytes() == chacha20(key, counter, nonce, 64 * 6)


def test_block_function_rejects_bad_arguments():
    with pytest.raises(ValueError, match="32 bytes"):
        t.chacha_blocks(bytes(31), 0, 0)
    with pytest.raises(ValueError, match="even"):
        t.chacha_blocks(bytes(32), 0, 0, 11)


SEEDS = [0, 1, 42, 2**63, M64, ref.child(0, 0)]


@pytest.mark.parametrize("seed", SEEDS)
def test_word_stream(seed):
    g = ref.Generator(seed)
    expected = [g.u32() for _ in range(200)]
    assert t.chacha_u32(seed, 200).tolist() == expected
    g = ref.Generator(seed)
    assert t.chacha_u64(seed, 150).tolist() == [g.u64() for _ in range(150)]


@pytest.mark.parametrize("seed", SEEDS[:3])
def test_uniform_from_top_53_bits(seed):
    u = t.uniform(seed, 500)
    g = ref.Generator(seed)
    assert u.tolist() == [g.uniform() for _ in range(500)]
    assert u.min() >= 0.0 and u.max() < 1.0


@pytest.mark.parametrize(
    "bound", [1, 2, 3, 10, 1000, 2**31 + 1, 2**32 - 1, 2**32, 2**32 + 1, 2**63 + 5, M64]
)
def test_bounded_integers(bound):
    g = ref.Generator(77)
    assert t.below(77, bound, 300).tolist() == [g.below(bound) for _ in range(300)]
    g = ref.Generator(77)
    assert t.index(77, bound, 300).tolist() == [g.index(bound) for _ in range(300)]


@pytest.mark.parametrize("n", [0, 1, 2, 5, 64, 1000])
def test_shuffle(n):
    perm = t.shuffle(9, n)
    assert perm.tolist() == ref.Generator(9).shuffle(list(range(n)))
    assert sorted(perm.tolist()) == list(range(n))


def test_shuffle_is_uniform_over_permutations():
    from collections import Counter

    counts = Counter(tuple(t.shuffle(seed, 3).tolist()) for seed in range(6000))
    assert len(counts) == 6
    assert all(abs(c - 1000) < 150 for c in counts.values())


def test_ziggurat_tables_are_the_exact_construction():
    xs, fs = t.normal_tables()
    rx, rf = ref.ziggurat_tables()
    assert xs.tolist() == rx
    assert fs.tolist() == rf


@pytest.mark.parametrize("seed", [0, 42, 2024])
def test_normal_draws_follow_reference(seed):
    tables = ref.ziggurat_tables()
    g = ref.Generator(seed)
    # 3000 draws pass through rejections, wedges and the tail.
    assert t.normal(seed, 3000).tolist() == [g.normal(tables) for _ in range(3000)]


def test_normal_distribution():
    from scipy import stats

    z = t.normal(5, 400_000)
    assert stats.kstest(z, "norm").pvalue > 1e-3
    # The tail beyond the base layer is sampled too, on both sides.
    r = t.normal_tables()[0][1]
    assert (z > r).sum() > 0 and (z < -r).sum() > 0
    assert abs((np.abs(z) > 3).mean() - 2 * stats.norm.sf(3)) < 5 * math.sqrt(0.0027 / z.size)


def test_seed_rule():
    assert t.mix(0) == 0xE220A8397B1DCDAF
    cases = [(0, 0, 0xA706DD2F4D197E6F), (0, 1, 0x08B4FDA8C892B50E)]
    for seed, k, expected in cases:
        assert t.realization_seed(seed, k) == expected
    for seed in [1, 2**40 + 3, M64]:
        for k in [0, 1, 17, M64]:
            assert t.realization_seed(seed, k) == ref.child(seed, k)
    with pytest.raises(TypeError):
        t.mix(-1)
    with pytest.raises(TypeError):
        t.mix(2**64)
