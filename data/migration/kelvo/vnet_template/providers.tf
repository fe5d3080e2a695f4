{# The providers of the account folder. data: alias, the name under which the VNet files
   address the subscription's azurerm provider. #}
# Credentials come from the environment of terraform: ARM_TENANT_ID, ARM_CLIENT_ID and
# ARM_CLIENT_SECRET for Azure, NORVALIS_USERNAME and NORVALIS_PASSWORD for the controller.
provider "azurerm" {
  features {}
  subscription_id = var.subscription_id
}

provider "azurerm" {
  alias           = {{ data.alias | hcl }}
  features {}
  subscription_id = var.subscription_id
}

provider "norvalis" {
  controller_ip = var.controller_ip
}
