#!/usr/bin/env python3
"""Trims the AWS service models shipped with botocore to what our client reads and writes a
C++ source that embeds them: one text per service, stored as it is read, with the offset of
each of its records, so that start-up neither inflates nor scans a model."""

import argparse
import gzip
import json
import os
import sys

SERVICES = ["ec2", "s3", "sts", "iam", "elbv2", "directconnect", "service-quotas", "cloudwatch"]
# Protocols the client speaks, most preferred first (a model may list several).
PROTOCOLS = ["ec2", "query", "json", "rest-xml"]

# Serialization traits of a shape; a member reference's own traits override them.
REF_TRAITS = {
    "locationName": "ln", "queryName": "qn", "flattened": "fl", "location": "loc",
    "xmlAttribute": "xa", "xmlNamespace": "xns", "timestampFormat": "ts", "hostLabel": "hl",
    "idempotencyToken": "it", "jsonvalue": "jv", "streaming": "st", "resultWrapper": "rw",
    "contextParam": "cp", "eventpayload": "ep",
}
SHAPE_KEYS = {"min": "min", "sensitive": "sens", "document": "doc", "union": "u",
              "exception": "x", "payload": "pl"}
# In this order in the embedded metadata record.
METADATA_KEYS = ["protocol", "apiVersion", "endpointPrefix", "signingName", "targetPrefix",
                 "jsonVersion", "serviceId", "globalEndpoint", "xmlNamespace", "awsQueryCompatible"]
OPERATION_KEYS = {"httpChecksum": "hc", "httpChecksumRequired": "hcr", "unsignedPayload": "up",
                  "staticContextParams": "scp", "authtype": "at", "auth": "au"}


def botocore_data_dir():
    import botocore  # noqa: the first python3 on PATH is the one whose models the client embeds
    return os.path.join(os.path.dirname(botocore.__file__), "data")


def load_json(folder, stem):
    for name, opener in ((stem + ".json", open), (stem + ".json.gz", gzip.open)):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with opener(path, "rt", encoding="utf-8") as f:
                return json.load(f)
    return None


def deep_merge(base, extra):
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            deep_merge(base[key], value)
        else:
            base[key] = value


def load_with_extras(folder, stem):
    doc = load_json(folder, stem)
    extras = load_json(folder, stem + ".sdk-extras")
    if doc is not None and extras is not None:
        deep_merge(doc, extras.get("merge", {}))
    return doc


def newest_version_folder(data_dir, service):
    root = os.path.join(data_dir, service)
    versions = sorted(v for v in os.listdir(root)
                      if load_json(os.path.join(root, v), "service-2") is not None)
    if not versions:
        sys.exit(f"aws_models: no service model for {service} under {root}")
    return os.path.join(root, versions[-1])


# The embedded form: one record per line, fields split by FS, list items by IS, and the
# parts of a shape reference by PS. Model names never hold these control characters, so
# the client can slice the text in place instead of parsing JSON at start-up.
FS, IS, PS = "\x1f", "\x1e", "\x1d"


class Trimmer:
    def __init__(self, model):
        self.shapes = model["shapes"]
        self.index = {name: i for i, name in enumerate(self.shapes)}

    def ref(self, ref):
        name = ref["shape"]
        merged = {k: v for k, v in self.shapes[name].items() if k in REF_TRAITS}
        merged.update((k, v) for k, v in ref.items() if k in REF_TRAITS)
        parts = [str(self.index[name])]
        for key, value in merged.items():
            short = REF_TRAITS[key]
            if key == "xmlNamespace":
                value = value if isinstance(value, dict) else {"uri": value}
                parts += [f"xnsu={value.get('uri', '')}", f"xnsp={value.get('prefix', '')}"]
            elif key == "contextParam":
                parts.append(f"{short}={value['name']}")
            elif value is True:
                parts.append(f"{short}=1")
            elif value is not False:
                parts.append(f"{short}={value}")
        return PS.join(parts)

    def shape(self, name, shape):
        attrs = []
        for key, short in SHAPE_KEYS.items():
            if key in shape:
                value = shape[key]
                attrs.append(f"{short}={1 if value is True else value}")
        if "code" in shape.get("error", {}):
            attrs.append(f"ec={shape['error']['code']}")
        members = required = member = key = value = ""
        if shape["type"] == "structure":
            members = IS.join(m + PS + self.ref(r) for m, r in shape.get("members", {}).items())
            required = IS.join(shape.get("required", []))
        elif shape["type"] == "list":
            member = self.ref(shape["member"])
        elif shape["type"] == "map":
            key, value = self.ref(shape["key"]), self.ref(shape["value"])
        return FS.join([name, shape["type"], IS.join(attrs), members, required, member, key, value])

    def operation(self, name, op):
        http = op.get("http", {})
        traits = {short: op[key] for key, short in OPERATION_KEYS.items() if key in op}
        return FS.join([
            name, http.get("method", "POST"), http.get("requestUri", "/"),
            str(http.get("responseCode", 200)),
            self.ref(op["input"]) if "input" in op else "",
            self.ref(op["output"]) if "output" in op else "",
            IS.join(e["shape"] for e in op.get("errors", [])),
            op.get("endpoint", {}).get("hostPrefix", ""),
            json.dumps(traits, separators=(",", ":")),
        ])


def pick_protocol(metadata):
    offered = metadata.get("protocols", [metadata["protocol"]])
    for protocol in PROTOCOLS:
        if protocol in offered:
            return protocol
    sys.exit(f"aws_models: no supported protocol among {offered}")


def trim_service(folder):
    """The embedded text of one service: metadata, counts, shapes, operations, paginators
    and waiters (the last two as JSON, read only when a caller pages or waits)."""
    model = load_with_extras(folder, "service-2")
    meta = model["metadata"]
    fields = [pick_protocol(meta) if k == "protocol" else str(meta.get(k, "")) for k in METADATA_KEYS]
    fields[METADATA_KEYS.index("signingName")] = meta.get("signingName", meta["endpointPrefix"])
    fields[METADATA_KEYS.index("awsQueryCompatible")] = "1" if "awsQueryCompatible" in meta else ""
    trimmer = Trimmer(model)
    paginators = (load_with_extras(folder, "paginators-1") or {}).get("pagination", {})
    waiters = (load_with_extras(folder, "waiters-2") or {}).get("waiters", {})
    lines = [FS.join(fields), FS.join([str(len(model["shapes"])), str(len(model["operations"]))])]
    lines += [trimmer.shape(name, shape) for name, shape in model["shapes"].items()]
    # Sorted by name: the client finds an operation by binary search.
    lines += [trimmer.operation(name, model["operations"][name]) for name in sorted(model["operations"])]
    lines += [json.dumps(paginators, separators=(",", ":")), json.dumps(waiters, separators=(",", ":"))]
    return "\n".join(lines)


def c_string(data):
    # Printable text stays as it is; other bytes take three-digit octal escapes, which end
    # where they should whatever follows. "?" is escaped against trigraphs.
    lines, line = [], []
    for b in data:
        c = chr(b)
        if c in '"\\?':
            line.append("\\" + c)
        elif 0x20 <= b < 0x7f:
            line.append(c)
        else:
            line.append(f"\\{b:03o}")
        if b == 0x0A or len(line) >= 200:
            lines.append('    "' + "".join(line) + '"')
            line = []
    if line:
        lines.append('    "' + "".join(line) + '"')
    return "\n".join(lines)


def record_offsets(raw):
    """Where each newline-separated record starts, and one past the end of the text."""
    starts = [0] + [i + 1 for i, b in enumerate(raw) if b == 0x0A]
    return starts + [len(raw) + 1]


def render(services):
    out = ["// Generated by cmake/aws_models.py from botocore's service models: do not edit.",
           '#include "cloud/aws/embedded_models.hpp"', "", "namespace cloud::aws::embedded {",
           "namespace {"]
    entries = []
    for i, (service, text) in enumerate(services):
        raw = text.encode("utf-8")
        offsets = record_offsets(raw)
        out.append(f"const char kModel{i}[] =\n{c_string(raw)};")
        out.append(f"const std::uint32_t kRecords{i}[] = {{")
        for start in range(0, len(offsets), 16):
            out.append("    " + ", ".join(str(o) for o in offsets[start:start + 16]) + ",")
        out.append("};")
        entries.append(f'        {{"{service}", {{kModel{i}, sizeof(kModel{i}) - 1}}, kRecords{i}, '
                       f'sizeof(kRecords{i}) / sizeof(kRecords{i}[0]) - 1}},')
    out += ["}  // namespace", "", "const std::vector<Model>& models() {",
            "    static const std::vector<Model> all{"] + entries + [
            "    };", "    return all;", "}", "", "}  // namespace cloud::aws::embedded", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="the C++ source to write")
    args = parser.parse_args()
    data_dir = botocore_data_dir()
    services = [(s, trim_service(newest_version_folder(data_dir, s))) for s in SERVICES]
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(render(services))
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
