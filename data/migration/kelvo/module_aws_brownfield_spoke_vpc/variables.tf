# Inputs of one brownfield VPC; the account folder's aws-<region>-<vpc id>.tf sets them.

variable "vpc_id" {
  type = string
}

variable "vpc_name" {
  type    = string
  default = ""
}

variable "region" {
  type = string
}

variable "account_name" {
  type = string
}

# null when the YAML names no gateway: the module then derives the name.
variable "spoke_gw_name" {
  type    = string
  default = null
}

variable "spoke_gw_size" {
  type    = string
  default = null
}

# false until switch traffic has moved the subnets onto the copies below.
variable "switch_traffic" {
  type    = bool
  default = false
}

# The VPC's internet gateway (its id, or the imported resource's), null without one.
variable "igw_id" {
  type    = string
  default = null
}

# "org_<route table id>[_<zone letter>]" -> {Main, ctrl_managed, routes, tags}
variable "route_tables" {
  type = map(object({
    Main         = string
    ctrl_managed = bool
    routes       = map(object({ destination = string, target = string }))
    tags         = map(string)
  }))
}

# The VPC's Norvalis range, cut into one subnet per gateway unless nrvs_subnets names them.
variable "nrvs_cidr" {
  type    = string
  default = null
}

variable "nrvs_subnets" {
  type    = list(string)
  default = null
}

variable "gw_zones" {
  type    = list(string)
  default = []
}

variable "eips" {
  type    = list(string)
  default = null
}

# The spoke gateways as discovery planned them; when null they follow gw_zones.
variable "spoke_gws" {
  type = list(object({
    gw_zone      = string
    nrvs_cidr    = string
    nrvs_gw_size = string
    eip          = string
    nat_id       = optional(string)
  }))
  default = null
}

# null, a comma-joined CIDR text, or a list of CIDRs: the spoke gateways advertise them.
variable "vpc_cidr" {
  type    = any
  default = null
}

variable "vpc_cidr_for_snat" {
  type    = list(string)
  default = []
}

variable "enable_spoke_egress" {
  type    = bool
  default = false
}

variable "enable_jumbo_frame" {
  type    = bool
  default = null
}

# Read by the provider versions that have the attribute (see spoke-gateways.tf).
variable "max_fzm_performance" {
  type    = bool
  default = null
}
