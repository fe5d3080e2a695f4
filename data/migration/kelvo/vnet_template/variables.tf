{# The account folder's input variables (no key of data is read). The route-table variable
   of each VNet, route_tables_<vnet name>, is appended after these, one line per VNet. #}
variable "controller_ip" {
  type = string
}

variable "account_name" {
  type = string
}

variable "subscription_id" {
  type = string
}

variable "tenant_id" {
  type    = string
  default = null
}

variable "client_id" {
  type    = string
  default = null
}

# The application's secret for the onboarding in main.tf comes from the environment of
# terraform (TF_VAR_client_secret), never from these files.
variable "client_secret" {
  type      = string
  default   = null
  sensitive = true
}
