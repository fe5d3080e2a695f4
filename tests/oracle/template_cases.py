"""Prints $-substitution cases with the answers of Python's string.Template.substitute, as JSON.

Deterministic (fixed seed). Run by template_oracle_test.cpp.
"""
import json
import random
import string
import sys

rng = random.Random(20261219)

VALUES = {"region": "us-east-1", "count": 1, "flag": True, "none": None, "_a1": "x", "Name": "N",
          "size": 2.5, "cidrs": ["10.0.0.0/16", "10.1.0.0/16"]}
TOKENS = ["$", "$$", "${", "}", "{", "region", "count", "flag", "none", "_a1", "Name", "size", "cidrs",
          "missing", "x", "1", " ", "\n", "é", "-", ".", "_"]
HAND_PICKED = ["", "plain", "$region", "${region}", "$$", "$", "$$$count", "${region", "${ region}",
               "${}", "$1", "a\n$", "a\nb $-", "$regionx", "${region}x", "é$", "\n\n$count\n"]


def invalid_position(text):
    """Line and column of the first invalid "$", both from 1, the column in characters."""
    for mo in string.Template.pattern.finditer(text):
        if mo.group("invalid") is not None:
            at = mo.start("invalid") - 1
            return text.count("\n", 0, at) + 1, at - (text.rfind("\n", 0, at) + 1) + 1
    raise AssertionError(text)


def case(text):
    try:
        return {"text": text, "value": string.Template(text).substitute(VALUES)}
    except KeyError as e:
        return {"text": text, "key_error": e.args[0]}
    except ValueError as e:
        line, col = invalid_position(text)
        expected = f"Invalid placeholder in string: line {line}, col {col}"
        # Python names the end of the previous line for a "$" that starts a line; elsewhere
        # it must agree with the position computed here.
        if col != 1 or line == 1:
            assert str(e) == expected, (text, str(e), expected)
        return {"text": text, "value_error": expected}


texts = HAND_PICKED + ["".join(rng.choice(TOKENS) for _ in range(rng.randrange(1, 9))) for _ in range(1500)]
json.dump({"values": VALUES, "cases": [case(t) for t in texts]}, sys.stdout)
