#!/usr/bin/env python3
"""Answers what botocore makes of the cases in the JSON file given as the argument: the
request its serializer builds for params, or the result (or error) its parser reads from a
reply. Prints one JSON answer per case, as a list."""

import datetime
import json
import sys
from urllib.parse import urlencode

import botocore.parsers
import botocore.serialize
import botocore.session
from botocore.awsrequest import HeadersDict
from botocore.utils import percent_encode_sequence

# The protocol our client speaks for each service where the model offers several.
PROTOCOLS = {"cloudwatch": "query"}

session = botocore.session.get_session()


def operation_model(case):
    service = session.get_service_model(case["service"])
    protocol = PROTOCOLS.get(case["service"], service.metadata["protocol"])
    return service.operation_model(case["operation"]), protocol


def plain(value):
    if isinstance(value, datetime.datetime):
        return value.astimezone(datetime.timezone.utc).isoformat()
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def serialize(case):
    op, protocol = operation_model(case)
    request = botocore.serialize.create_serializer(protocol).serialize_to_request(case["params"], op)
    body = request["body"]
    if isinstance(body, dict):
        body = urlencode(list(body.items()), doseq=True)
    elif isinstance(body, bytes):
        body = body.decode("utf-8")
    query = request["query_string"]
    if isinstance(query, dict):  # rest protocols: joined as the request is prepared for sending
        query = percent_encode_sequence(query) if query else ""
        query = ("&" if "?" in request["url_path"] else "?") + query if query else ""
    return {"method": request["method"], "path": request["url_path"] + query,
            "headers": request["headers"], "body": body}


def parse(case):
    op, protocol = operation_model(case)
    reply = {"status_code": case["status"], "headers": HeadersDict(case["headers"]),
             "body": case["body"].encode("utf-8")}
    parsed = botocore.parsers.create_parser(protocol).parse(reply, op.output_shape)
    if case["status"] >= 300:
        error = parsed.get("Error", {})
        return {"code": error.get("Code", ""), "message": error.get("Message", ""),
                "requestId": parsed.get("ResponseMetadata", {}).get("RequestId", "")}
    return plain(parsed)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    answers = [serialize(c) if c["kind"] == "serialize" else parse(c) for c in cases]
    json.dump(answers, sys.stdout)


if __name__ == "__main__":
    main()
