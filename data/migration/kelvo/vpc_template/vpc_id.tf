module "$vpc_id" {
  source = "../module_aws_brownfield_spoke_vpc"
  providers = {
    aws = $provider
  }

  switch_traffic = false
  vpc_id         = "$vpc_id"
  vpc_name       = "$vpc_name"
  region         = "$region"
  account_name   = var.account_name
  spoke_gw_name  = "$spoke_gw_name"
  spoke_gw_size  = "$spoke_gw_size"
  route_tables   = var.$route_tables
}
