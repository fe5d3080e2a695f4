{# The account's variable values. data: controller_ip, account_name, subscription_id, and
   tenant_id and client_id when the subscription is to be onboarded. #}
controller_ip   = {{ data.controller_ip | hcl }}
account_name    = {{ data.account_name | hcl }}
subscription_id = {{ data.subscription_id | hcl }}
{% if data.tenant_id %}
tenant_id       = {{ data.tenant_id | hcl }}
{% endif %}
{% if data.client_id %}
client_id       = {{ data.client_id | hcl }}
{% endif %}
