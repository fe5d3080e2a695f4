# Copies of the VPC's route tables and the spoke gateways that take its traffic over.

locals {
  gateways = var.spoke_gws != null ? [
    for gw in var.spoke_gws : {
      gw_zone      = gw.gw_zone
      nrvs_cidr    = gw.nrvs_cidr
      nrvs_gw_size = gw.nrvs_gw_size
      eip          = gw.eip
    }
    ] : [
    for i, zone in var.gw_zones : {
      gw_zone      = zone
      nrvs_cidr    = var.nrvs_subnets == null ? null : var.nrvs_subnets[i]
      nrvs_gw_size = var.spoke_gw_size
      eip          = var.eips == null ? null : var.eips[i]
    }
  ]

  routes = merge([
    for rtb_key, rtb in var.route_tables : {
      for route_key, route in rtb.routes : "${rtb_key}.${route_key}" => {
        rtb_key     = rtb_key
        destination = route.destination
        target      = route.target
      }
    }
  ]...)

  target_prefixes = {
    gateway_id                = ["igw-", "vgw-"]
    nat_gateway_id            = ["nat-"]
    transit_gateway_id        = ["tgw-"]
    vpc_peering_connection_id = ["pcx-"]
    network_interface_id      = ["eni-"]
    vpc_endpoint_id           = ["vpce-"]
  }
}

resource "aws_route_table" "norvalis_managed" {
  for_each = var.route_tables

  vpc_id = var.vpc_id
  tags   = merge(each.value.tags, { "Org_RouteTable" = each.key })
}

resource "aws_route" "norvalis_managed" {
  for_each = local.routes

  route_table_id              = aws_route_table.norvalis_managed[each.value.rtb_key].id
  destination_cidr_block      = can(cidrnetmask(each.value.destination)) ? each.value.destination : null
  destination_ipv6_cidr_block = can(regex(":", each.value.destination)) ? each.value.destination : null
  destination_prefix_list_id  = startswith(each.value.destination, "pl-") ? each.value.destination : null

  gateway_id                = anytrue([for p in local.target_prefixes.gateway_id : startswith(each.value.target, p)]) ? each.value.target : null
  nat_gateway_id            = anytrue([for p in local.target_prefixes.nat_gateway_id : startswith(each.value.target, p)]) ? each.value.target : null
  transit_gateway_id        = anytrue([for p in local.target_prefixes.transit_gateway_id : startswith(each.value.target, p)]) ? each.value.target : null
  vpc_peering_connection_id = anytrue([for p in local.target_prefixes.vpc_peering_connection_id : startswith(each.value.target, p)]) ? each.value.target : null
  network_interface_id      = anytrue([for p in local.target_prefixes.network_interface_id : startswith(each.value.target, p)]) ? each.value.target : null
  vpc_endpoint_id           = anytrue([for p in local.target_prefixes.vpc_endpoint_id : startswith(each.value.target, p)]) ? each.value.target : null
}

resource "aws_subnet" "norvalis_spoke" {
  count = length(local.gateways)

  vpc_id            = var.vpc_id
  cidr_block        = local.gateways[count.index].nrvs_cidr
  availability_zone = local.gateways[count.index].gw_zone
  tags = {
    "Name" = "${var.spoke_gw_name}-${count.index + 1}"
  }
}

resource "norvalis_spoke_gateway" "spoke" {
  count = length(local.gateways)

  cloud_type     = 1
  account_name   = var.account_name
  gw_name        = count.index == 0 ? var.spoke_gw_name : "${var.spoke_gw_name}-${count.index + 1}"
  vpc_id         = var.vpc_id
  vpc_reg        = var.region
  gw_size        = local.gateways[count.index].nrvs_gw_size
  subnet         = aws_subnet.norvalis_spoke[count.index].cidr_block
  zone           = local.gateways[count.index].gw_zone
  eip            = local.gateways[count.index].eip
  allocate_new_eip       = local.gateways[count.index].eip == null
  single_ip_snat         = var.enable_spoke_egress
  enable_jumbo_frame     = var.enable_jumbo_frame
  included_advertised_spoke_routes = var.vpc_cidr == null ? null : (
    can(tolist(var.vpc_cidr)) ? join(",", var.vpc_cidr) : var.vpc_cidr
  )
  manage_route_table_propagation = var.switch_traffic
}
