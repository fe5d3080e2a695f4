"""Prints a table of IP network cases with the answers of Python's ipaddress module, as JSON.

Deterministic (fixed seed), so a failing case reproduces. Run by ipnet_oracle_test.cpp.
"""
import ipaddress
import json
import random
import sys

rng = random.Random(20261219)

# Python prints IPv4-mapped IPv6 addresses in dotted form from 3.13 on; we keep hextets.
MAPPED_TEXT_DIFFERS = sys.version_info >= (3, 13)

HAND_PICKED = [
    "10.0.0.0/8", "10.1.2.3/16", "10.1.2.3", "0.0.0.0/0", "255.255.255.255/32", "1.2.3.4/0",
    "10.0.0.0/08", "10.0.0.0/", "10.0.0.0//8", "10.0.0.0/8/8", "10.0.0.0/33", "10.0.0.0/-1",
    "10.0.0.0/+8", " 10.0.0.0/8", "10.0.0.0/8 ", "10.0.0.0 /8", "010.0.0.0/8", "10.0.0.00/8",
    "10.0.0/8", "10.0.0.0.0/8", "256.0.0.0/8", "1.2.3.4.", ".1.2.3.4", "1..2.3", "0x0a.0.0.0/8",
    "::/0", "::", "::1", "::1/128", "1::", "1::/16", "2001:db8::/32", "2001:DB8::/32",
    "2001:db8::1/32", "2001:0db8:0000:0000:0000:0000:0000:0000/32", "fe80::/10", "fd00::/8",
    "::ffff:10.1.2.3", "::ffff:10.1.2.0/120", "::10.1.2.3", "1:2:3:4:5:6:1.2.3.4",
    "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:1.2.3.4", "1::1.2.3.4", "1.2.3.4::", "::1.2.3",
    "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1::2::3", ":1::2", "1::2:",
    ":::", "1:::2", "::1:2:3:4:5:6:7", "1:2:3:4:5:6:7::", "1:2:3:4::5:6:7:8", "12345::",
    "g::1", "::/129", "::/128", "2001:db8::/0", "2001:db8::/064", "", "/", "/8", "::/",
    "pl-0123abcd", "10.0.0.0/8,10.1.0.0/16", "١٠.0.0.0/8", "10.0.0.0/٨",
]

# Python accepts these; our parser refuses them on purpose (netmask or host-mask prefixes
# and scope ids are no CIDR text).
REFUSED = [
    "10.0.0.0/255.0.0.0", "10.0.0.0/0.255.255.255", "10.1.0.0/255.255.0.0",
    "fe80::1%eth0", "fe80::%1/64",
]


def make_address(version, value):
    return ipaddress.IPv4Address(value) if version == 4 else ipaddress.IPv6Address(value)


def random_v6_value():
    # Runs of zero hextets are what the compressed form is about: make them common.
    hextets = [0 if rng.random() < 0.45 else rng.choice([rng.randrange(1, 16), rng.randrange(0x10000)])
               for _ in range(8)]
    value = 0
    for h in hextets:
        value = (value << 16) | h
    return value


def random_network_text(version, host_bits):
    if version == 4:
        prefix = rng.randrange(0, 33)
        value = rng.randrange(2 ** 32)
        width = 32
    else:
        prefix = rng.randrange(0, 129)
        value = random_v6_value()
        width = 128
    if not host_bits:
        value &= ((1 << width) - 1) ^ ((1 << (width - prefix)) - 1)
    addr = make_address(version, value)
    text = addr.exploded if version == 6 and rng.random() < 0.3 else str(addr)
    return f"{text}/{prefix}" if rng.random() < 0.9 else text


def mutate(text):
    pos = rng.randrange(len(text) + 1)
    kind = rng.randrange(6)
    if kind == 0:
        return text[:pos] + rng.choice("0:./ x") + text[pos:]
    if kind == 1 and text:
        return text[:pos] + text[pos + 1:]
    if kind == 2:
        return text.upper()
    if kind == 3:
        return text.replace(".", ".0", 1)
    if kind == 4:
        return text.replace("::", ":0:", 1)
    return text + "/" + str(rng.randrange(0, 140))


def python_network(text, strict):
    try:
        return {"ok": True, "value": str(ipaddress.ip_network(text, strict=strict))}
    except ValueError as e:
        return {"ok": False, "error": str(e)}


def parse_cases():
    texts = list(HAND_PICKED)
    for _ in range(300):
        texts.append(random_network_text(rng.choice([4, 6]), host_bits=rng.random() < 0.3))
    for _ in range(300):
        texts.append(mutate(random_network_text(rng.choice([4, 6]), host_bits=False)))
    cases = []
    for text in texts:
        for strict in (True, False):
            case = {"text": text, "strict": strict}
            case.update(python_network(text, strict))
            if MAPPED_TEXT_DIFFERS and case["ok"] and "." in case["value"] and ":" in case["value"]:
                continue
            cases.append(case)
    for text in REFUSED:
        assert python_network(text, False)["ok"]
        cases.append({"text": text, "strict": True, "ok": False, "refused": True})
    return cases


def address_cases():
    cases = []
    for _ in range(300):
        value = random_v6_value()
        addr = ipaddress.IPv6Address(value)
        if MAPPED_TEXT_DIFFERS and addr.ipv4_mapped:
            continue
        cases.append({"text": addr.exploded, "value": str(addr)})
    for _ in range(50):
        text = str(make_address(4, rng.randrange(2 ** 32)))
        cases.append({"text": text, "value": text})
    return cases


def random_network(version=None):
    return ipaddress.ip_network(random_network_text(version or rng.choice([4, 6]), host_bits=False))


def related(net):
    """A network near net: inside it, around it, beside it, or anywhere (other version too)."""
    choice = rng.randrange(6)
    if choice == 0 and net.prefixlen < net.max_prefixlen:
        new = rng.randrange(net.prefixlen + 1, min(net.max_prefixlen, net.prefixlen + 8) + 1)
        return rng.choice(list(net.subnets(new_prefix=new)))
    if choice == 1 and net.prefixlen > 0:
        return net.supernet(new_prefix=rng.randrange(max(0, net.prefixlen - 8), net.prefixlen))
    if choice == 2:
        last = int(net.broadcast_address)
        if last < 2 ** net.max_prefixlen - 1:
            return ipaddress.ip_network(make_address(net.version, last + 1))
    if choice == 3:
        return net
    if choice == 4:
        return random_network(4 if net.version == 6 else 6)
    return random_network(net.version)


def relation_cases():
    pairs = [(ipaddress.ip_network(a), ipaddress.ip_network(b)) for a, b in [
        ("10.1.0.0/20", "10.1.2.0/24"), ("10.1.0.0/24", "10.1.1.0/24"), ("10.0.0.0/16", "10.0.8.0/24"),
        ("0.0.0.0/0", "::/0"), ("10.0.0.0/8", "10.0.0.0/8"), ("2001:db8::/56", "2001:db8:0:80::/57"),
    ]]
    for _ in range(400):
        a = random_network()
        pairs.append((a, related(a)))
    cases = []
    for a, b in pairs:
        case = {"a": str(a), "b": str(b), "overlaps": a.overlaps(b)}
        for op in ("subnet_of", "supernet_of"):
            try:
                case[op] = getattr(a, op)(b)
            except TypeError as e:
                case[op] = str(e)
        cases.append(case)
    return cases


def contains_cases():
    cases = []
    for _ in range(300):
        net = random_network()
        width = net.max_prefixlen
        pick = rng.randrange(5)
        if pick == 0:
            value = int(net.network_address)
        elif pick == 1:
            value = int(net.broadcast_address)
        elif pick == 2:
            value = rng.randrange(int(net.network_address), int(net.broadcast_address) + 1)
        else:
            value = rng.randrange(2 ** width)
        addr = make_address(net.version, value)
        if pick == 4:  # the other version
            addr = make_address(10 - net.version, value % 2 ** 32)
        cases.append({"net": str(net), "addr": str(addr), "result": addr in net})
    return cases


def subnet_cases():
    cases = []
    nets = [ipaddress.ip_network(t) for t in ("10.64.0.0/24", "10.0.0.7/32", "::1/128", "0.0.0.0/0", "::/0",
                                               "10.64.0.0/31", "2001:db8::/56")]
    nets += [random_network() for _ in range(200)]
    for net in nets:
        for new in {net.prefixlen - 1, net.prefixlen, net.prefixlen + 1, net.prefixlen + rng.randrange(1, 7),
                    net.max_prefixlen + 1}:
            case = {"net": str(net), "new_prefix": new}
            try:
                case["value"] = [str(s) for s in net.subnets(new_prefix=new)]
            except ValueError:
                case["error"] = True
            cases.append(case)
    return cases


def range_cases():
    return [{"net": str(n), "broadcast": str(n.broadcast_address), "num_addresses": str(n.num_addresses)}
            for n in [random_network() for _ in range(200)] + [ipaddress.ip_network("::/0")]]


json.dump({
    "parse": parse_cases(),
    "address": address_cases(),
    "relations": relation_cases(),
    "contains": contains_cases(),
    "subnets": subnet_cases(),
    "ranges": range_cases(),
}, sys.stdout)
