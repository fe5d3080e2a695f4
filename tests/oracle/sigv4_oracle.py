#!/usr/bin/env python3
"""Signs each request of the JSON file given as the argument with botocore's SigV4 signer
(S3's variant for signing name "s3") at the case's fixed time, and prints the signed
headers of each, as a JSON list."""

import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    when = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda: when
    body = open(case["bodyFile"], "rb") if case.get("bodyFile") else case["body"].encode("utf-8")
    request = AWSRequest(method=case["method"], url=case["url"], data=body)
    for name, value in case["headers"]:
        request.headers[name] = value
    credentials = Credentials(case["accessKey"], case["secretKey"], case.get("token") or None)
    signer_class = botocore.auth.S3SigV4Auth if case["service"] == "s3" else botocore.auth.SigV4Auth
    signer_class(credentials, case["service"], case["region"]).add_auth(request)
    return {name.lower(): value for name, value in request.headers.items()}


with open(sys.argv[1]) as f:
    print(json.dumps([sign(case) for case in json.load(f)]))
