"""Prints plain YAML scalars with the types a YAML 1.1 loader (PyYAML's safe_load) gives them, as JSON.

Deterministic (fixed seed). Run by yaml_oracle_test.cpp. Where our loader differs on purpose
the case carries "ours", what we give instead.
"""
import datetime
import json
import math
import random
import re
import sys

import yaml

rng = random.Random(20261219)

HAND_PICKED = [
    "true", "On", "NO", "y", "n", "tRue", "~", "null", "", "0", "-0", "+12", "1_000", "0x1f", "0xFF_FF",
    "-0x10", "0b101", "0b", "0o17", "017", "0123", "012345678901", "012345670123", "0_", "00", "08",
    "1.5", "1.", ".5", "-.5", "._5", "1e5", "1.0e5", "1.0e+5", "6.02E-23", "1_0.5_0", ".inf", "-.Inf",
    "+.INF", "1.0e+999", "-1.0e+999", "1.0e-999", ".nan", "-.nan", "1:20", "1:20.5", "190:20:30", "2026-12-19", "2026-12-19 04:00:00",
    "10.0.0.0/16", "fd00::/8", "2001:db8::1", "vpc-0a1b2c", "t3.small", "us-east-1", "9223372036854775807",
    "-9223372036854775808", "18446744073709551615",
]
TOKENS = list("0123456789") + ["0", "0", "1", "_", ".", "-", "+", "e", "E", "x", "o", "b", ":", "a", "f"]


def plain_scalar(text):
    """Whether "v: <text>" holds text as one plain scalar."""
    try:
        node = yaml.compose("v: " + text, Loader=yaml.SafeLoader)
    except yaml.YAMLError:
        return False
    value = node.value[0][1]
    return isinstance(value, yaml.ScalarNode) and value.style is None and value.value == text


def resolved(text):
    value = yaml.safe_load("v: " + text)["v"]
    if isinstance(value, (datetime.date, datetime.datetime)):
        return "timestamp", text
    if isinstance(value, bool):
        return "bool", value
    if isinstance(value, int):
        return "int", value
    if isinstance(value, float):
        return "float", value if math.isfinite(value) else str(value)  # JSON has no inf or nan
    if value is None:
        return "null", None
    return "str", value


def ours(text, kind):
    """Our deliberate differences, or None where we agree."""
    if kind == "timestamp":
        return {"str": text}  # no date type in our values: the text as written
    if kind == "int" and re.fullmatch(r"[-+]?0[0-7_]+", text):
        return {"str": text}  # a leading zero keeps account ids as written, not octal
    if kind in ("int", "float") and ":" in text:
        return {"str": text}  # base-60 numbers read too easily into times and addresses
    if kind == "str" and re.fullmatch(r"[-+]?0o[0-7_]*[0-7][0-7_]*", text):
        return {"int": int(text.replace("_", ""), 8)}
    return None


def case(text):
    kind, value = resolved(text)
    c = {"text": text, "kind": kind, "value": value}
    override = ours(text, kind)
    if override:
        c["ours"] = override
    return c


texts = HAND_PICKED + ["".join(rng.choice(TOKENS) for _ in range(rng.randrange(1, 8))) for _ in range(600)]
# Integers beyond 64 bits are an error for us, a big integer for Python: left out of the table.
cases = [c for c in map(case, filter(plain_scalar, texts)) if not (c["kind"] == "int" and not -2**63 <= c["value"] < 2**64)]
json.dump(cases, sys.stdout)
