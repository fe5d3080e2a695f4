{# One VNet under Norvalis management. data: the VNet data map: vnet_name, vnet_id,
   resource_group, region, provider (the azurerm alias), module_name (the module folder
   beside the account folders) and, when a spoke gateway is planned, spoke_gw_name,
   spoke_gw_size and spoke_cidr; transit_gw_name and domain when given. #}
module "{{ data.vnet_name }}" {
  source = "../{{ data.module_name }}"
  providers = {
    azurerm = azurerm.{{ data.provider }}
  }

  switch_traffic          = false
  account_name            = var.account_name
  vnet_name               = {{ data.vnet_name | hcl }}
  vnet_id                 = {{ data.vnet_id | hcl }}
  resource_group          = {{ data.resource_group | hcl }}
  region                  = {{ data.region | hcl }}
  route_tables            = var.route_tables_{{ data.vnet_name }}
{% if data.spoke_gw_name %}
  spoke_gw_name           = {{ data.spoke_gw_name | hcl }}
  spoke_gw_size           = {{ data.spoke_gw_size | hcl }}
  spoke_cidr              = {{ data.spoke_cidr | hcl }}
{% endif %}
{% if data.transit_gw_name %}
  transit_gw_name         = {{ data.transit_gw_name | hcl }}
{% endif %}
{% if data.domain %}
  domain                  = {{ data.domain | hcl }}
{% endif %}
}
