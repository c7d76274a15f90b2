#!/usr/bin/python3
"""Generates the small synthetic language-model checkpoints and reference numbers used by tests/lm.

Two tiny models in the layout the 4-bit hub snapshots use (config.json with a "quantization"
entry, safetensors with uint32-packed weights and per-group scales and biases, tokenizer.json,
tokenizer_config.json, generation_config.json): one Qwen2 (q/k/v biases, tied output, F16 scales,
groups of 64, one weight file) and one Qwen3 (per-head query/key norms, its own output matrix,
BF16 scales, groups of 32, two shards with an index). The reference forward pass is an
independent numpy implementation in float64 of the two architectures. A third, qwen2-speaking,
answers every prompt with a known text, for tests of the whole program with cleanup on. Run from the repository
root:

    tools/make-lm-fixtures.py
"""

import json
import os
import struct

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "lm", "fixtures")

QWEN_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
              r"|\s*[\r\n]+|\s+(?!\S)|\s+")


# ---------------------------------------------------------------------------------------------
# Tokenizer

def byte_symbols():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def symbols(text):
    table = byte_symbols()
    return "".join(table[b] for b in text.encode("utf-8"))


# Merges in rank order, written as the texts they join.
MERGE_TEXTS = [
    (" ", "t"), ("h", "e"), (" t", "he"), ("i", "n"), (" ", "a"), ("e", "r"), ("o", "n"), (" ", "w"),
    ("r", "e"), ("1", "2"), ("o", "r"), (" w", "or"), (" wor", "l"), (" worl", "d"), ("H", "e"),
    ("l", "l"), ("He", "ll"), ("Hell", "o"), (" ", "s"), ("i", "t"), ("'", "s"), (" ", "i"),
    (" i", "t"), ("\n", "\n"),
]
CJK = "你好"


def make_tokenizer():
    table = byte_symbols()
    vocab = {}
    for b in range(256):
        vocab[table[b]] = len(vocab)
    merges = []
    for a, b in MERGE_TEXTS:
        sa, sb = symbols(a), symbols(b)
        merges.append([sa, sb])
        if sa + sb not in vocab:
            vocab[sa + sb] = len(vocab)
    # The CJK characters as whole tokens: their three bytes merged pairwise.
    for ch in CJK:
        s = symbols(ch)
        merges.append([s[0], s[1]])
        vocab.setdefault(s[0] + s[1], len(vocab))
        merges.append([s[0] + s[1], s[2]])
        vocab.setdefault(s, len(vocab))
    added = []
    for content in ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]:
        added.append({"id": len(vocab) + len(added), "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN_SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }
    ids = {a["content"]: a["id"] for a in added}
    return tok, ids, len(vocab) + len(added)


# ---------------------------------------------------------------------------------------------
# Quantisation in the published layout

def quantise(rng, rows, cols, group, half_dtype):
    """Random 4-bit codes with per-group scales and biases; returns the stored arrays and the
    dequantised float32 weight (scale * q, rounded, plus bias, rounded: float32 arithmetic)."""
    q = rng.integers(0, 16, size=(rows, cols), dtype=np.uint32)
    scale = rng.uniform(0.01, 0.05, size=(rows, cols // group)) * (1.0 / np.sqrt(cols / 64.0))
    bias = -7.5 * scale + rng.normal(0, 0.004, size=scale.shape)
    scale_s, scale_f = store_half(scale, half_dtype)
    bias_s, bias_f = store_half(bias, half_dtype)
    packed = np.zeros((rows, cols // 8), dtype=np.uint32)
    for n in range(8):
        packed |= q[:, n::8] << np.uint32(4 * n)
    s = np.repeat(scale_f, group, axis=1).astype(np.float32)
    b = np.repeat(bias_f, group, axis=1).astype(np.float32)
    w = (s * q.astype(np.float32)).astype(np.float32) + b
    return (packed, scale_s, bias_s), w.astype(np.float32)


def store_half(values, dtype):
    """The stored 16-bit words and their float32 values."""
    if dtype == "F16":
        h = values.astype(np.float16)
        return h.view(np.uint16), h.astype(np.float32)
    f = values.astype(np.float32)
    bits = f.view(np.uint32)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)  # round to nearest even
    return rounded, (rounded.astype(np.uint32) << 16).view(np.float32)


def write_safetensors(path, tensors):
    """tensors: name -> (dtype, shape, bytes)."""
    header = {"__metadata__": {"format": "mlx"}}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        dtype, shape, data = tensors[name]
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


# ---------------------------------------------------------------------------------------------
# The reference transformer, float64

def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, positions, theta):
    """x: T x heads x d; rotates the halves (i, i + d/2)."""
    d = x.shape[-1]
    inv = theta ** (-np.arange(0, d // 2, dtype=np.float64) * 2.0 / d)
    ang = positions[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


def forward(cfg, W, tokens):
    H, nh, nkv, hd = cfg["hidden_size"], cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    eps, theta = cfg["rms_norm_eps"], cfg["rope_theta"]
    T = len(tokens)
    x = W["model.embed_tokens"][tokens].astype(np.float64)
    pos = np.arange(T, dtype=np.float64)
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for i in range(cfg["num_hidden_layers"]):
        p = "model.layers.%d." % i
        h = rms_norm(x, W[p + "input_layernorm.weight"], eps)
        q = h @ W[p + "self_attn.q_proj"].T
        k = h @ W[p + "self_attn.k_proj"].T
        v = h @ W[p + "self_attn.v_proj"].T
        if cfg["model_type"] == "qwen2":
            q = q + W[p + "self_attn.q_proj.bias"]
            k = k + W[p + "self_attn.k_proj.bias"]
            v = v + W[p + "self_attn.v_proj.bias"]
        q = q.reshape(T, nh, hd)
        k = k.reshape(T, nkv, hd)
        v = v.reshape(T, nkv, hd)
        if cfg["model_type"] == "qwen3":
            q = rms_norm(q, W[p + "self_attn.q_norm.weight"], eps)
            k = rms_norm(k, W[p + "self_attn.k_norm.weight"], eps)
        q, k = rope(q, pos, theta), rope(k, pos, theta)
        rep = nh // nkv
        out = np.zeros((T, nh, hd))
        for head in range(nh):
            s = q[:, head, :] @ k[:, head // rep, :].T / np.sqrt(hd) + mask
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            out[:, head, :] = s @ v[:, head // rep, :]
        x = x + out.reshape(T, nh * hd) @ W[p + "self_attn.o_proj"].T
        h = rms_norm(x, W[p + "post_attention_layernorm.weight"], eps)
        g = h @ W[p + "mlp.gate_proj"].T
        u = h @ W[p + "mlp.up_proj"].T
        x = x + ((g / (1 + np.exp(-g))) * u) @ W[p + "mlp.down_proj"].T
    x = rms_norm(x, W["model.norm.weight"], eps)
    out = W["model.embed_tokens"] if cfg["tie_word_embeddings"] else W["lm_head"]
    return x[-1] @ out.T


# ---------------------------------------------------------------------------------------------
# Checkpoints

def make_model(name, model_type, hidden, inter, layers, heads, kv, head_dim, group, half, tied, theta, shards,
               seed, tokenizer, special, tok_size):
    vocab = 320
    assert tok_size <= vocab
    cfg = {
        "architectures": ["Qwen2ForCausalLM" if model_type == "qwen2" else "Qwen3ForCausalLM"],
        "model_type": model_type, "hidden_size": hidden, "intermediate_size": inter,
        "num_hidden_layers": layers, "num_attention_heads": heads, "num_key_value_heads": kv,
        "head_dim": head_dim, "vocab_size": vocab, "max_position_embeddings": 512,
        "rms_norm_eps": 1e-6, "rope_theta": theta, "tie_word_embeddings": tied, "hidden_act": "silu",
        "rope_scaling": None, "use_sliding_window": False, "eos_token_id": special["<|im_end|>"],
        "quantization": {"group_size": group, "bits": 4},
    }
    if model_type == "qwen2":
        del cfg["head_dim"]  # derived from hidden / heads, as the published config does
        assert hidden // heads == head_dim
    rng = np.random.default_rng(seed)
    W, stored = {}, {}

    def quant(prefix, rows, cols):
        (packed, s, b), w = quantise(rng, rows, cols, group, half)
        W[prefix] = w
        stored[prefix + ".weight"] = ("U32", packed.shape, packed.astype("<u4").tobytes())
        stored[prefix + ".scales"] = (half, s.shape, s.astype("<u2").tobytes())
        stored[prefix + ".biases"] = (half, b.shape, b.astype("<u2").tobytes())

    def dense(key, values):
        words, f = store_half(values, half)
        W[key] = f.astype(np.float64)
        stored[key] = (half, values.shape, words.astype("<u2").tobytes())

    quant("model.embed_tokens", vocab, hidden)
    for i in range(layers):
        p = "model.layers.%d." % i
        dense(p + "input_layernorm.weight", rng.uniform(0.8, 1.2, hidden))
        dense(p + "post_attention_layernorm.weight", rng.uniform(0.8, 1.2, hidden))
        quant(p + "self_attn.q_proj", heads * head_dim, hidden)
        quant(p + "self_attn.k_proj", kv * head_dim, hidden)
        quant(p + "self_attn.v_proj", kv * head_dim, hidden)
        quant(p + "self_attn.o_proj", hidden, heads * head_dim)
        if model_type == "qwen2":
            dense(p + "self_attn.q_proj.bias", rng.normal(0, 0.1, heads * head_dim))
            dense(p + "self_attn.k_proj.bias", rng.normal(0, 0.1, kv * head_dim))
            dense(p + "self_attn.v_proj.bias", rng.normal(0, 0.1, kv * head_dim))
        else:
            dense(p + "self_attn.q_norm.weight", rng.uniform(0.8, 1.2, head_dim))
            dense(p + "self_attn.k_norm.weight", rng.uniform(0.8, 1.2, head_dim))
        quant(p + "mlp.gate_proj", inter, hidden)
        quant(p + "mlp.up_proj", inter, hidden)
        quant(p + "mlp.down_proj", hidden, inter)
    dense("model.norm.weight", rng.uniform(0.8, 1.2, hidden))
    if not tied:
        quant("lm_head", vocab, hidden)

    cfg_ref = dict(cfg)
    cfg_ref["head_dim"] = head_dim
    # A prompt in the chat form, and greedy decoding from it.
    prompt = [special["<|im_start|>"]] + list(rng.integers(0, 256, size=11)) + [special["<|im_end|>"], 10,
                                                                                special["<|im_start|>"], 97]
    prompt = [int(t) for t in prompt]
    logits = forward(cfg_ref, W, prompt)
    seq, margins, ctx = [], [], list(prompt)
    for _ in range(16):
        l = forward(cfg_ref, W, ctx)
        order = np.argsort(-l)
        margins.append(float(l[order[0]] - l[order[1]]))
        seq.append(int(order[0]))
        ctx.append(int(order[0]))
    eos = {special["<|im_end|>"], special["<|endoftext|>"]}
    ok = min(margins) > 2e-3 and not (set(seq) & eos) and len(set(seq)) > 3

    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>", "model_max_length": 512}, f, indent=2)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": [special["<|im_end|>"], special["<|endoftext|>"]], "do_sample": True}, f, indent=2)
    names = sorted(stored)
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), stored)
    else:
        half_point = len(names) // 2
        parts = [names[:half_point], names[half_point:]]
        weight_map = {}
        for i, part in enumerate(parts):
            file = "model-%05d-of-%05d.safetensors" % (i + 1, len(parts))
            write_safetensors(os.path.join(folder, file), {n: stored[n] for n in part})
            for n in part:
                weight_map[n] = file
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)

    probe = "model.layers.1.mlp.down_proj"
    reference = {
        "prompt": prompt,
        "logits": [float(v) for v in logits],
        "greedy": seq,
        "min_margin": min(margins),
        "dequantised": {"tensor": probe, "row": 3,
                        "bits": [int(v) for v in W[probe][3].astype(np.float32).view(np.uint32)]},
    }
    with open(os.path.join(OUT, name + "-reference.json"), "w") as f:
        json.dump(reference, f)
    return ok


# ---------------------------------------------------------------------------------------------
# A checkpoint whose greedy answer is known

SPEAKING_WORDS = ["Kiv", " works", "."]


def make_speaking(name):
    """A Qwen2 checkpoint that answers every chat prompt with "Kiv works." and stops.

    Attention and feed-forward outputs are zero (all their weights are zero), so the last position's
    hidden state is its token's embedding alone. Each token of the answer chain (the template's
    closing newline, then the answer's words) has a one-hot embedding of its own; the output matrix
    (not tied) maps each one to the next token of the chain, and the answer's last token to
    <|im_end|>. Every weight is exact in the 4-bit layout (codes 0 and 15, bias 0).
    """
    tokenizer, special, tok_size = make_tokenizer()
    vocab_map = tokenizer["model"]["vocab"]
    merges = tokenizer["model"]["merges"]
    # The answer's words as single tokens: each grows by one merge from its start.
    for word in SPEAKING_WORDS:
        text = symbols(word)
        for end in range(2, len(text) + 1):
            if text[:end] not in vocab_map:
                merges.append([text[:end - 1], text[end - 1]])
                vocab_map[text[:end]] = len(vocab_map)
    # The added tokens follow the merged vocabulary.
    for i, added in enumerate(tokenizer["added_tokens"]):
        added["id"] = len(vocab_map) + i
    special = {a["content"]: a["id"] for a in tokenizer["added_tokens"]}
    vocab = 320
    assert len(vocab_map) + len(special) <= vocab
    hidden, inter, heads, group, half = 64, 64, 1, 64, "F16"
    chain = [vocab_map[symbols("\n")]] + [vocab_map[symbols(w)] for w in SPEAKING_WORDS] + [special["<|im_end|>"]]
    cfg = {
        "architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": hidden,
        "intermediate_size": inter, "num_hidden_layers": 1, "num_attention_heads": heads,
        "num_key_value_heads": heads, "vocab_size": vocab, "max_position_embeddings": 32768,
        "rms_norm_eps": 1e-6, "rope_theta": 1000000.0, "tie_word_embeddings": False, "hidden_act": "silu",
        "rope_scaling": None, "use_sliding_window": False, "eos_token_id": special["<|im_end|>"],
        "quantization": {"group_size": group, "bits": 4},
    }
    stored = {}

    def quant(prefix, rows, cols, ones):
        """ones: (row, col) pairs whose weight is 1; every other weight is 0."""
        q = np.zeros((rows, cols), dtype=np.uint32)
        scale = np.zeros((rows, cols // group))
        for r, c in ones:
            q[r, c] = 15
            scale[r, c // group] = 1.0 / 15.0
        scale_s, _ = store_half(scale, half)
        bias_s, _ = store_half(np.zeros_like(scale), half)
        packed = np.zeros((rows, cols // 8), dtype=np.uint32)
        for n in range(8):
            packed |= q[:, n::8] << np.uint32(4 * n)
        stored[prefix + ".weight"] = ("U32", packed.shape, packed.astype("<u4").tobytes())
        stored[prefix + ".scales"] = (half, scale_s.shape, scale_s.astype("<u2").tobytes())
        stored[prefix + ".biases"] = (half, bias_s.shape, bias_s.astype("<u2").tobytes())

    def dense(key, values):
        words, _ = store_half(values, half)
        stored[key] = (half, values.shape, words.astype("<u2").tobytes())

    # Token chain[i] lives on hidden dimension i; the output row of chain[i + 1] reads it.
    quant("model.embed_tokens", vocab, hidden, [(token, i) for i, token in enumerate(chain[:-1])])
    quant("lm_head", vocab, hidden, [(chain[i + 1], i) for i in range(len(chain) - 1)])
    p = "model.layers.0."
    dense(p + "input_layernorm.weight", np.ones(hidden))
    dense(p + "post_attention_layernorm.weight", np.ones(hidden))
    for proj, rows, cols in [("self_attn.q_proj", hidden, hidden), ("self_attn.k_proj", hidden, hidden),
                             ("self_attn.v_proj", hidden, hidden), ("self_attn.o_proj", hidden, hidden),
                             ("mlp.gate_proj", inter, hidden), ("mlp.up_proj", inter, hidden),
                             ("mlp.down_proj", hidden, inter)]:
        quant(p + proj, rows, cols, [])
    for proj in ["q_proj", "k_proj", "v_proj"]:
        dense(p + "self_attn." + proj + ".bias", np.zeros(hidden))
    dense("model.norm.weight", np.ones(hidden))

    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>", "model_max_length": 32768}, f, indent=2)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": [special["<|im_end|>"], special["<|endoftext|>"]], "do_sample": False}, f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), stored)
    print(name, "answers", repr("".join(SPEAKING_WORDS)))


def main():
    make_speaking("qwen2-speaking")
    tokenizer, special, size = make_tokenizer()
    for name, args in [
        ("qwen2-tiny", ("qwen2", 128, 256, 2, 4, 2, 32, 64, "F16", True, 1000000.0, 1)),
        ("qwen3-tiny", ("qwen3", 64, 192, 2, 4, 2, 32, 32, "BF16", False, 5000000.0, 2)),
    ]:
        for seed in range(1, 200):
            if make_model(name, *args, seed, tokenizer, special, size):
                print(name, "seed", seed)
                break
        else:
            raise SystemExit("no seed gave a clear greedy sequence for " + name)


if __name__ == "__main__":
    main()
