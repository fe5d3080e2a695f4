resource "aws_route_table_association" "$rname" {
  provider       = $provider
  subnet_id      = $subnet_id_ref
  route_table_id = $route_table_id_ref
}