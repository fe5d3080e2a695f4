"""Runs a table of cases through Microsoft's Python SDK with a recording transport.

Input: a JSON file holding a list of cases; output (stdout): a JSON list of answers, one per
case, in order. Case kinds:
  call:       {group, operation, args, api_version, answers: [{status, headers, body}]}
              -> {requests: [{method, url, content_type, body}], sleeps, result | error}
  serialize:  {kind, doc} -> the SDK model's deserialize(doc).serialize()
  attributes: {kind} -> {attribute: JSON key} of the model's attribute map
  token:      {authority, tenant, client_id, secret, scope} -> {url, form} of the token request
              azure-identity's ClientSecretCredential (through MSAL) sends
"""
import http.client
import json
import sys
import time

from azure.core.credentials import AccessToken
from azure.core.exceptions import HttpResponseError
from azure.core.pipeline.transport import HttpResponse, HttpTransport
from azure.core.utils import case_insensitive_dict
from azure.identity import ClientSecretCredential
from azure.mgmt.compute import ComputeManagementClient
from azure.mgmt.network import NetworkManagementClient
from azure.mgmt.network.v2021_02_01 import models as network_models
from azure.mgmt.resource.locks import ManagementLockClient
from azure.mgmt.resource.locks.v2016_09_01 import models as lock_models
from azure.mgmt.resourcegraph import ResourceGraphClient
from azure.mgmt.resourcegraph import models as graph_models

ENDPOINT = "https://arm.test"
SUBSCRIPTION = "sub-1"

KINDS = {
    "VirtualNetwork": network_models.VirtualNetwork,
    "Subnet": network_models.Subnet,
    "RouteTable": network_models.RouteTable,
    "VirtualNetworkPeering": network_models.VirtualNetworkPeering,
    "HubVirtualNetworkConnection": network_models.HubVirtualNetworkConnection,
    "ManagementLock": lock_models.ManagementLockObject,
}

# The keyword of each operation's model argument and the kind it takes.
MODEL_ARGUMENTS = {
    "parameters": None,  # by group, below
    "subnet_parameters": "Subnet",
    "virtual_network_peering_parameters": "VirtualNetworkPeering",
    "hub_virtual_network_connection_parameters": "HubVirtualNetworkConnection",
}
PARAMETERS_KIND = {"virtual_networks": "VirtualNetwork", "route_tables": "RouteTable",
                   "management_locks": "ManagementLock"}


class Credential:
    def get_token(self, *scopes, **kwargs):
        return AccessToken("oracle-token", int(time.time()) + 3600)


class Answer(HttpResponse):
    def __init__(self, request, status, headers, body):
        super().__init__(request, None)
        self.status_code = status
        self.headers = case_insensitive_dict(headers)
        self.reason = http.client.responses.get(status, "")
        self.content_type = self.headers.get("Content-Type")
        self._body = body.encode("utf-8")

    def body(self):
        return self._body


class Recorder(HttpTransport):
    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        self.sleeps = []

    def send(self, request, **kwargs):
        body = request.body if request.body is not None else request.data
        if isinstance(body, bytes):
            body = body.decode("utf-8")
        self.requests.append({"method": request.method, "url": request.url,
                              "content_type": request.headers.get("Content-Type", ""),
                              "body": json.loads(body) if body else None})
        a = self.answers.pop(0) if self.answers else {"status": 200, "headers": {}, "body": "{}"}
        return Answer(request, a["status"], a.get("headers", {}), a.get("body", ""))

    def sleep(self, duration):
        self.sleeps.append(duration)

    def open(self):
        pass

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *args):
        pass


def client_for(group, transport):
    common = {"base_url": ENDPOINT, "transport": transport}
    if group == "management_locks":
        return ManagementLockClient(Credential(), SUBSCRIPTION, api_version="2016-09-01", **common)
    if group == "resource_graph":
        return ResourceGraphClient(Credential(), **common)
    if group == "virtual_machines":
        return ComputeManagementClient(Credential(), SUBSCRIPTION, **common)
    return NetworkManagementClient(Credential(), SUBSCRIPTION, **common)


def as_json(value):
    if value is None:
        return None
    if hasattr(value, "serialize"):
        return value.serialize(keep_readonly=True)
    return value


def sdk_arguments(group, args):
    out = {}
    for name, value in args.items():
        if name in MODEL_ARGUMENTS:
            out[name] = KINDS[MODEL_ARGUMENTS[name] or PARAMETERS_KIND[group]].deserialize(value)
        elif name == "query":
            options = value.get("options")
            out[name] = graph_models.QueryRequest(
                subscriptions=value["subscriptions"], query=value["query"],
                options=graph_models.QueryRequestOptions(**options) if options is not None else None)
        else:
            out[name] = value
    return out


def run_call(case):
    transport = Recorder(case.get("answers", []))
    client = client_for(case["group"], transport)
    operations = client if case["group"] == "resource_graph" else getattr(client, case["group"])
    operation = getattr(operations, case["operation"])
    answer = {}
    try:
        result = operation(**sdk_arguments(case["group"], case["args"]), api_version=case["api_version"],
                           polling_interval=30)
        if case["operation"].startswith("begin_"):
            result = result.result()
        if case["operation"].startswith("list"):
            result = [as_json(item) for item in result]
        answer["result"] = as_json(result)
    except HttpResponseError as e:
        answer["error"] = {"type": type(e).__name__, "status": e.status_code,
                           "code": e.error.code if e.error else None,
                           "message": e.error.message if e.error else e.message,
                           "text": str(e).split("\n")[0]}
    answer["requests"] = transport.requests
    answer["sleeps"] = transport.sleeps
    return answer


class LoginService(HttpTransport):
    """Answers MSAL's discovery requests and the token request, recording the latter."""

    def __init__(self, authority, tenant):
        self.base = authority + "/" + tenant
        self.token_requests = []

    def send(self, request, **kwargs):
        if "discovery/instance" in request.url:
            body = {"tenant_discovery_endpoint": self.base + "/v2.0/.well-known/openid-configuration",
                    "metadata": []}
        elif "openid-configuration" in request.url:
            body = {"token_endpoint": self.base + "/oauth2/v2.0/token",
                    "authorization_endpoint": self.base + "/oauth2/v2.0/authorize",
                    "issuer": self.base + "/v2.0"}
        else:
            self.token_requests.append({"url": request.url,
                                        "form": {k: str(v) for k, v in (request.data or {}).items()}})
            body = {"token_type": "Bearer", "expires_in": 3599, "access_token": "oracle-token"}
        return Answer(request, 200, {"Content-Type": "application/json"}, json.dumps(body))

    def sleep(self, duration):
        pass

    def open(self):
        pass

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *args):
        pass


def run_token(case):
    transport = LoginService(case["authority"], case["tenant"])
    credential = ClientSecretCredential(case["tenant"], case["client_id"], case["secret"],
                                        authority=case["authority"], transport=transport)
    credential.get_token(case["scope"])
    return transport.token_requests[0]


def run(case):
    if case["kind"] == "call":
        return run_call(case)
    if case["kind"] == "token":
        return run_token(case)
    model = KINDS[case["kind_name"]]
    if case["kind"] == "serialize":
        return model.deserialize(case["doc"]).serialize()
    if case["kind"] == "attributes":
        return {name: spec["key"].replace("\\.", ".") for name, spec in model._attribute_map.items()}
    raise ValueError("unknown case kind " + case["kind"])


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([run(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
