{# The spoke module of one VNet (no key of data is read). The addresses below are fixed:
   the import scripts of switch traffic name them. #}
locals {
  # The attachment and what hangs on it exist once traffic is switched.
  attached = var.switch_traffic && var.spoke_gw_name != null && var.transit_gw_name != null
}

resource "azurerm_route_table" "norvalis_managed" {
  for_each = var.route_tables

  name                = each.value.name
  location            = each.value.location
  resource_group_name = each.value.resource_group_name
  tags                = try(each.value.tags, {})

  dynamic "route" {
    for_each = try(each.value.routes, {})
    content {
      name                   = route.value.name
      address_prefix         = route.value.destination
      next_hop_type          = route.value.type
      next_hop_in_ip_address = route.value.type == "VirtualAppliance" ? route.value.target : null
    }
  }
}

resource "azurerm_route_table" "norvalis_managed_main" {
  count = length(var.main_route_tables)

  name                = var.main_route_tables[count.index].name
  location            = var.main_route_tables[count.index].location
  resource_group_name = var.main_route_tables[count.index].resource_group_name
  tags                = try(var.main_route_tables[count.index].tags, {})

  dynamic "route" {
    for_each = try(var.main_route_tables[count.index].routes, {})
    content {
      name                   = route.value.name
      address_prefix         = route.value.destination
      next_hop_type          = route.value.type
      next_hop_in_ip_address = route.value.type == "VirtualAppliance" ? route.value.target : null
    }
  }
}

resource "norvalis_spoke_gateway" "gateway" {
  count = var.spoke_gw_name == null ? 0 : 1

  cloud_type   = 8
  account_name = var.account_name
  gw_name      = var.spoke_gw_name
  vpc_id       = "${var.vnet_name}:${var.resource_group}"
  vpc_reg      = var.region
  gw_size      = var.spoke_gw_size
  subnet       = var.spoke_cidr
}

resource "norvalis_spoke_transit_attachment" "attachment" {
  count = local.attached ? 1 : 0

  spoke_gw_name   = norvalis_spoke_gateway.gateway[0].gw_name
  transit_gw_name = var.transit_gw_name
}

resource "norvalis_segmentation_network_domain_association" "spoke" {
  count = local.attached && var.domain != null ? 1 : 0

  network_domain_name = var.domain
  attachment_name     = norvalis_spoke_transit_attachment.attachment[0].spoke_gw_name
}

resource "norvalis_spoke_gateway_subnet_group" "subnet_group" {
  for_each = var.switch_traffic && var.spoke_gw_name != null ? var.subnet_groups : {}

  name    = each.key
  gw_name = norvalis_spoke_gateway.gateway[0].gw_name
  subnets = each.value
}

resource "norvalis_transit_scrutix_policy" "subnet_group_policy" {
  for_each = local.attached ? var.inspected_subnet_groups : toset([])

  transit_gateway_name    = var.transit_gw_name
  inspected_resource_name = "SUBNET_GROUP:${norvalis_spoke_gateway_subnet_group.subnet_group[each.key].id}"
  action                  = "inspect"
}

# The copies as the account folder's association blocks reference them:
# module.<vnet name>.azurerm_route_table_norvalis_managed["<route table name>"].id and
# module.<vnet name>.azurerm_route_table_norvalis_managed_main[<0 or 1>].id.
output "azurerm_route_table_norvalis_managed" {
  value = azurerm_route_table.norvalis_managed
}

output "azurerm_route_table_norvalis_managed_main" {
  value = azurerm_route_table.norvalis_managed_main
}
