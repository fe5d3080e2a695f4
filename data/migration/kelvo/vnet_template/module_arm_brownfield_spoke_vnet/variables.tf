{# The spoke module's inputs (no key of data is read); vnet_id.tf in the account folder
   sets them for one VNet. #}
variable "switch_traffic" {
  description = "Whether traffic runs through the spoke gateway (set by switch traffic)."
  type        = bool
}

variable "account_name" {
  type = string
}

variable "vnet_name" {
  type = string
}

variable "vnet_id" {
  type = string
}

variable "resource_group" {
  type = string
}

variable "region" {
  type = string
}

variable "route_tables" {
  description = "Copies of the VNet's route tables, by route-table name: name, resource_group_name, location, routes (by route id: destination, target, type, name) and tags."
  type        = any
}

variable "main_route_tables" {
  description = "The two copied main route tables for subnets without a route table, in the shape of route_tables."
  type        = any
  default     = []
}

variable "spoke_gw_name" {
  type    = string
  default = null
}

variable "spoke_gw_size" {
  type    = string
  default = null
}

variable "spoke_cidr" {
  type    = string
  default = null
}

variable "transit_gw_name" {
  type    = string
  default = null
}

variable "domain" {
  description = "The network domain of the spoke attachment."
  type        = string
  default     = null
}

variable "subnet_groups" {
  description = "Subnet groups of the spoke gateway: group name to the subnet CIDRs it holds."
  type        = map(list(string))
  default     = {}
}

variable "inspected_subnet_groups" {
  description = "Names of the subnet groups whose traffic the transit gateway inspects."
  type        = set(string)
  default     = []
}
