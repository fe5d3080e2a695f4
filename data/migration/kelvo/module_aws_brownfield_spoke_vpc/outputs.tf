# Switch traffic refers to the copies as
# module.<vpc id>.aws_route_table_norvalis_managed["org_<route table id>"].id
output "aws_route_table_norvalis_managed" {
  value = aws_route_table.norvalis_managed
}

output "spoke_gateways" {
  value = concat(norvalis_spoke_gateway.primary[*].gw_name, norvalis_spoke_gateway.ha1[*].gw_name)
}

output "switch_traffic" {
  value = var.switch_traffic
}
