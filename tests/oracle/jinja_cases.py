"""Prints Jinja2 cases with the answers of python3-jinja2 (trim_blocks and lstrip_blocks on), as JSON.

Argument: the template folder of the data folder; its Jinja2 templates are rendered with the
sample option dictionary below. Run by jinja_oracle_test.cpp.
"""
import json
import sys

import jinja2


def hcl(value):
    """The project's hcl filter: the text as an HCL quoted string, templates not expanded."""
    if isinstance(value, jinja2.Undefined) or isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise jinja2.UndefinedError("hcl: no HCL text form")
    text, out = str(value), '"'
    for i, c in enumerate(text):
        opens = c in "$%" and text[i + 1:i + 2] == "{"
        if c == "\\":
            out += "\\\\"
        elif c == '"':
            out += '\\"'
        elif c == "\n":
            out += "\\n"
        elif c == "\r":
            out += "\\r"
        elif c == "\t":
            out += "\\t"
        elif opens:
            out += c + c
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out += "\\u%04x" % ord(c)
        else:
            out += c
    return out + '"'


def environment(loader=None):
    env = jinja2.Environment(loader=loader, trim_blocks=True, lstrip_blocks=True)
    env.filters["hcl"] = hcl
    return env


DATA = {"name": "vnet-a", "tags": {"env": "prod", "owner": "ops"}, "empty": {}, "list": ["a", "b", "c"],
        "n": 3, "flag": True, "off": False, "none": None, "text": 'a"b${c}', "nested": {"x": {"y": 1}}}

# Each source is rendered with DATA as the variable data.
SOURCES = [
    "", "plain", "plain\n", "plain\n\n", "a\r\nb\r\n", "{{ data.name }}", "{{ data.name }}\n",
    "{% if data.flag %}\nyes\n{% endif %}\n", "  {% if data.flag %}\n  yes\n  {% endif %}\nend",
    "\t{% if data.off %}no{% else %}else{% endif %}\n", "x {% if data.flag %}y{% endif %} z\n",
    "a\n  {%- if data.flag %} b {% endif -%}\n  c", "{% for k, v in data.tags.items() %}\n{{ k }} = {{ v }}{% if not loop.last %},{% endif %}\n\n{% endfor %}",
    "{% for k, v in data.tags.items() %}\n  {{ k }} = {{ v | hcl }}{% if not loop.last %},{% endif %}\n{% endfor %}\n",
    "{% for k in data.tags %}{{ loop.index }}:{{ k }}{% if not loop.last %}, {% endif %}{% endfor %}",
    "{% for x in data.list %}\n{{ loop.index0 }}{{ x }}{{ loop.first }}{{ loop.length }}\n{% endfor %}\n",
    "{% for k, v in data.empty.items() %}never{% endfor %}empty",
    "{# a comment #}\nafter", "  {# indented comment #}\nafter", "a {#- c -#} b", "{#\nmulti\nline\n#}\nx",
    "{{ data.missing }}|{{ data.missing is defined }}|{{ data.name is defined }}|{{ data.none is none }}",
    "{% if data.missing %}a{% elif data.n == 3 %}b{% else %}c{% endif %}",
    "{{ data.flag }} {{ data.none }} {{ data.n }} {{ data.list }} {{ data.tags }}",
    "{{ data['name'] }} {{ data.list[0] }} {{ data.list[-1] }} {{ data.nested.x.y }}",
    "{{ data.text | hcl }} {{ data.n | hcl }}", "{{ data.list | join(',') }} {{ data.tags | join }}",
    "{{ 'b' in data.list }} {{ 'z' not in data.list }} {{ 'env' in data.tags }} {{ data.n != 3 }}",
    "{{ data.name ~ '-' ~ data.n }}", "{{ data.off or 'fallback' }} {{ data.flag and 'both' }}",
    "{% if data.n == 3 and not data.off %}\n   ok\n{% endif %}",
    "line\n    {% for x in data.list -%}\n    {{ x }}\n    {%- endfor %}\nend\n",
    "{% for x in data.list %}{% for y in data.list %}{{ loop.index }}{% endfor %}{{ loop.index }};{% endfor %}",
    "{{- data.name -}}  \n\n  {{ data.n }}", "a  {{- ' b ' -}}  c",
    "x\n{% if data.flag %}\n\n{% endif %}\ny", "{% if true %}T{% endif %}{% if True %}U{% endif %}{% if none %}N{% endif %}",
    "{{ data.list[5] }}|{{ data['nope'] }}",
    "{%- if data.flag -%}\n  x\n{%- endif %}\n", "  {#- c #}\n  {{ data.name }}", "a\r\n{% if data.flag %}\r\nb\r\n{% endif %}\r\n",
    "{% if data.flag %}   \nnext{% endif %}", "text {% if data.flag %}\n  indented\n{% endif %}",
    "{% for x in data.list %}\n  {% if loop.last %}\n  last={{ x }}\n  {% endif %}\n{% endfor %}",
    "{{ data.name }}\n  {% if data.flag %}x{% endif %}  \n", "{% if data.flag %}{# inline #}{% endif %}\n\n",
    # Errors: syntax, unknown tag, missing end, undefined use.
    "{% if data.flag %}open", "{% endif %}", "{% bogus %}", "{{ data.name ", "{# open", "{{ data.missing.x }}",
    "{{ data.tags | hcl }}", "{% for x in data.n %}{% endfor %}", "{{ data. }}", "{% for in data.list %}{% endfor %}",
]


def case(source):
    try:
        return {"source": source, "value": environment().from_string(source).render(data=DATA)}
    except jinja2.TemplateSyntaxError:
        return {"source": source, "error": "syntax"}
    except (jinja2.UndefinedError, TypeError, ValueError):
        return {"source": source, "error": "render"}


# The option dictionaries the project's templates are rendered with, by template.
OPTIONS = {
    "terraform_version": ">= 1.5", "azurerm_provider": "~> 3.90", "norvalis_provider": "~> 3.1",
    "controller_ip": "10.1.2.3", "module_name": "module_arm_brownfield_spoke_vnet",
    "isMainTfRequired": True, "tf_cloud": None, "subscription_id": "1111-2222",
    "alias": "prod_sub", "subscriptions": {"prod_sub": "1111-2222", "dev": "3333"},
    "account_name": "prod", "tenant_id": "tenant-1", "client_id": "app-1",
}
VNET = {"vnet_name": "vnet-a", "module_name": "module_arm_brownfield_spoke_vnet", "provider": "prod_sub",
        "region": "eastus", "resource_group": "rg-1", "vnet_id": "/subscriptions/1/vnet-a",
        "spoke_gw_name": "spoke-a", "spoke_gw_size": "Standard_B2ms", "transit_gw_name": "transit-1",
        "spoke_cidr": "10.9.0.0/24", "domain": "prod", "vnet_cidr": '["10.0.0.0/16"]'}
TEMPLATES = {"variables.tf": OPTIONS, "main.tf": OPTIONS, "providers.tf": OPTIONS, "versions.tf": OPTIONS,
             "terraform.tfvars": OPTIONS, "vnet_id.tf": VNET,
             "module_arm_brownfield_spoke_vnet/main.tf": OPTIONS,
             "module_arm_brownfield_spoke_vnet/variables.tf": OPTIONS}

env = environment(jinja2.FileSystemLoader(sys.argv[1]))
templates = [{"name": name, "data": data, "value": env.get_template(name).render(data=data)}
             for name, data in TEMPLATES.items()]
json.dump({"data": DATA, "cases": [case(s) for s in SOURCES], "templates": templates}, sys.stdout)
