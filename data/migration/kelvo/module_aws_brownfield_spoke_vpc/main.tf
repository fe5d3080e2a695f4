# One brownfield VPC under Norvalis: copies of its route tables, the spoke gateways that take
# its traffic over, and their subnets.

locals {
  # Without a configured name the gateways are named after the region and the Norvalis range.
  spoke_gw_name = coalesce(var.spoke_gw_name, join("-", ["spoke", var.region, replace(replace(coalesce(var.nrvs_cidr, "none"), ".", "-"), "/", "-")]))

  gw_count = var.spoke_gws != null ? length(var.spoke_gws) : length(var.gw_zones)
  # One gateway takes half of nrvs_cidr, two or three a quarter each, four to seven an eighth.
  subnet_bits = floor(log(max(local.gw_count, 1), 2)) + 1

  # Planned gateways made from the VPC's NAT gateways (discovery's NAT-gateway sizing).
  natgw_replacement = try(length([for g in var.spoke_gws : g if g.nat_id != null]) > 0, false)

  gateways = [
    for i in range(local.gw_count) : {
      index   = i
      gw_zone = try(var.spoke_gws[i].gw_zone, var.gw_zones[i])
      # null when the YAML gives neither; the preconditions below then say what is missing.
      nrvs_cidr = try(coalesce(
        try(var.spoke_gws[i].nrvs_cidr, ""),
        try(var.nrvs_subnets[i], ""),
        try(cidrsubnet(var.nrvs_cidr, local.subnet_bits, i), "")
      ), null)
      nrvs_gw_size = try(coalesce(try(var.spoke_gws[i].nrvs_gw_size, ""), var.spoke_gw_size), null)
      # A NAT gateway's Elastic IP stays in use while the NAT gateway lives: with NAT-gateway
      # replacement the gateways take only an address the YAML gives them, or a new one, but for
      # the one that takes over the second NAT gateway's address.
      eip = (local.natgw_replacement && i != 1 ? try(coalesce(try(var.eips[i], "")), null)
      : try(coalesce(try(var.spoke_gws[i].eip, ""), try(var.eips[i], "")), null))
      # The first gateway is the primary one and carries the plain name: switch traffic attaches
      # it, and the NAT-gateway replacement ties "<name>-1" to it. Planned gateways after it
      # count from 1, so the second is that "<name>-1".
      gw_name = i == 0 ? local.spoke_gw_name : "${local.spoke_gw_name}-${var.spoke_gws == null ? i + 1 : i}"
    }
  ]
  # The primary gateway (norvalis_spoke_gateway.primary) and the ones after it
  # (norvalis_spoke_gateway.ha1, the second gateway at ha1[0]).
  # With NAT-gateway replacement switch traffic deploys the second one itself, once it has deleted
  # the NAT gateway whose Elastic IP it takes over, and records it for import at ha1[0]: ha1 is
  # planned from the switch on, so that after that import a plan creates and destroys no gateway.
  # (Discovery plans two gateways for a replacement.) Their subnets are made from the start.
  primary_gateways = [for g in local.gateways : g if g.index == 0]
  ha_gateways      = [for g in local.gateways : g if g.index > 0 && (var.switch_traffic || !local.natgw_replacement)]

  advertised_cidrs = var.vpc_cidr == null ? null : try(join(",", var.vpc_cidr), tostring(var.vpc_cidr))

  routes = merge([
    for rtb_key, rtb in var.route_tables : {
      for route_key, route in rtb.routes : "${rtb_key}.${route_key}" => {
        rtb_key     = rtb_key
        destination = route.destination
        target      = route.target
      }
    }
  ]...)

  # Gateway endpoints (S3, DynamoDB) enter a route table by association, not as a route.
  endpoint_routes = { for k, r in local.routes : k => r if startswith(r.destination, "pl-") && startswith(r.target, "vpce-") }
  plain_routes    = { for k, r in local.routes : k => r if !contains(keys(local.endpoint_routes), k) }
}

resource "aws_route_table" "norvalis_managed" {
  for_each = var.route_tables

  vpc_id = var.vpc_id
  # AWS keeps the aws: tags to itself. Org_RT names the origin (and zone) a copy stands for:
  # switch traffic, clean-up and peering find the copies by it.
  tags = merge({ for k, v in each.value.tags : k => v if !startswith(k, "aws:") }, {
    "Org_RT"                    = each.key
    "Norvalis-Created-Resource" = "true"
    "Norvalis_SwitchedTraffic"  = tostring(var.switch_traffic)
  })
}

resource "aws_route" "norvalis_managed" {
  for_each = local.plain_routes

  route_table_id              = aws_route_table.norvalis_managed[each.value.rtb_key].id
  destination_cidr_block      = can(cidrnetmask(each.value.destination)) ? each.value.destination : null
  destination_ipv6_cidr_block = can(regex(":", each.value.destination)) ? each.value.destination : null
  destination_prefix_list_id  = startswith(each.value.destination, "pl-") ? each.value.destination : null

  gateway_id                = startswith(each.value.target, "igw-") || startswith(each.value.target, "vgw-") ? each.value.target : null
  nat_gateway_id            = startswith(each.value.target, "nat-") ? each.value.target : null
  transit_gateway_id        = startswith(each.value.target, "tgw-") ? each.value.target : null
  vpc_peering_connection_id = startswith(each.value.target, "pcx-") ? each.value.target : null
  network_interface_id      = startswith(each.value.target, "eni-") ? each.value.target : null
  vpc_endpoint_id           = startswith(each.value.target, "vpce-") ? each.value.target : null
  egress_only_gateway_id    = startswith(each.value.target, "eigw-") ? each.value.target : null
  carrier_gateway_id        = startswith(each.value.target, "cagw-") ? each.value.target : null
  local_gateway_id          = startswith(each.value.target, "lgw-") ? each.value.target : null
}

resource "aws_vpc_endpoint_route_table_association" "norvalis_managed" {
  for_each = local.endpoint_routes

  route_table_id  = aws_route_table.norvalis_managed[each.value.rtb_key].id
  vpc_endpoint_id = each.value.target
}

# The spoke gateways sit in public subnets of their own: through the VPC's internet gateway,
# or a new one when the VPC has none.
resource "aws_internet_gateway" "norvalis_spoke" {
  count = var.igw_id == null && local.gw_count > 0 ? 1 : 0

  vpc_id = var.vpc_id
  tags = {
    "Name" = "${local.spoke_gw_name}-igw"
  }
}

resource "aws_route_table" "norvalis_spoke" {
  count = local.gw_count > 0 ? 1 : 0

  vpc_id = var.vpc_id
  tags = {
    "Name"                      = "${local.spoke_gw_name}-rtb"
    "Norvalis-Created-Resource" = "true"
  }
}

resource "aws_route" "norvalis_spoke_default" {
  count = local.gw_count > 0 ? 1 : 0

  route_table_id         = aws_route_table.norvalis_spoke[0].id
  destination_cidr_block = "0.0.0.0/0"
  gateway_id             = var.igw_id != null ? var.igw_id : aws_internet_gateway.norvalis_spoke[0].id
}

resource "aws_subnet" "norvalis_spoke" {
  count = local.gw_count

  vpc_id            = var.vpc_id
  cidr_block        = local.gateways[count.index].nrvs_cidr
  availability_zone = local.gateways[count.index].gw_zone
  tags = {
    "Name" = "${local.gateways[count.index].gw_name}-subnet"
  }

  lifecycle {
    precondition {
      condition     = local.gateways[count.index].nrvs_cidr != null
      error_message = "No Norvalis range for spoke gateway ${count.index + 1} of ${var.vpc_id}: set nrvs_cidr or nrvs_subnets of the VPC in the YAML file."
    }
  }
}

resource "aws_route_table_association" "norvalis_spoke" {
  count = local.gw_count

  subnet_id      = aws_subnet.norvalis_spoke[count.index].id
  route_table_id = aws_route_table.norvalis_spoke[0].id
}
