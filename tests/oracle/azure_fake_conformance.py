"""Runs a table of operations through Microsoft's Python SDK against the fake Azure.

Arguments: the cases file (JSON list), the fake's URL, tenant, client id, subscription. The
app's secret comes in FAKE_AZURE_SECRET, the CA in REQUESTS_CA_BUNDLE (never on a command
line). Output (stdout): a JSON list, one entry per case: {result} or {error: {type, status,
code}}.
Case: {group, operation, args, api_version, parameters_from?, no_wait?}: parameters_from [n, name]
sets argument `name` to the first element of case n's result (a listed resource written back); an
api_version of null leaves the version to the SDK (its default); no_wait starts a long-running
operation without polling it.
"""
import json
import os
import sys

from azure.core.exceptions import HttpResponseError
from azure.identity import ClientSecretCredential
from azure.mgmt.compute import ComputeManagementClient
from azure.mgmt.network import NetworkManagementClient
from azure.mgmt.resource.locks import ManagementLockClient
from azure.mgmt.resourcegraph import ResourceGraphClient

from azure_oracle import as_json, sdk_arguments


def clients(url, tenant, client_id, subscription):
    credential = ClientSecretCredential(tenant, client_id, os.environ["FAKE_AZURE_SECRET"], authority=url,
                                        instance_discovery=False)
    common = {"base_url": url, "credential_scopes": ["https://management.azure.com/.default"]}
    return {
        "network": NetworkManagementClient(credential, subscription, **common),
        "compute": ComputeManagementClient(credential, subscription, **common),
        "locks": ManagementLockClient(credential, subscription, api_version="2016-09-01", **common),
        "graph": ResourceGraphClient(credential, **common),
    }


def operation_of(clients_, group, operation):
    if group == "resource_graph":
        return getattr(clients_["graph"], operation)
    if group == "management_locks":
        return getattr(clients_["locks"].management_locks, operation)
    if group == "virtual_machines":
        return getattr(clients_["compute"].virtual_machines, operation)
    return getattr(getattr(clients_["network"], group), operation)


def run(clients_, case):
    operation = operation_of(clients_, case["group"], case["operation"])
    try:
        extra = {"polling_interval": 0} if case["operation"].startswith("begin_") else {}
        if case.get("no_wait"):
            extra = {"polling": False}
        if case["api_version"] is not None:
            extra["api_version"] = case["api_version"]
        result = operation(**sdk_arguments(case["group"], case["args"]), **extra)
        if case["operation"].startswith("begin_"):
            result = result.result()
        if case["operation"].startswith("list"):
            result = [as_json(item) for item in result]
        return {"result": as_json(result)}
    except HttpResponseError as e:
        return {"error": {"type": type(e).__name__, "status": e.status_code,
                          "code": e.error.code if e.error else None}}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    clients_ = clients(*sys.argv[2:6])
    results = []
    for case in cases:
        if "parameters_from" in case:
            index, name = case["parameters_from"]
            case["args"][name] = results[index]["result"][0]
        results.append(run(clients_, case))
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
