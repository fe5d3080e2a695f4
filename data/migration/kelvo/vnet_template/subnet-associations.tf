resource "azurerm_subnet_route_table_association" "$rname" {
  provider       = azurerm.$provider
  subnet_id      = $subnet_ref
  route_table_id = $route_table_ref
}
