terraform {
  required_providers {
    azurerm = {
      source = "hashicorp/azurerm"
    }
    norvalis = {
      source = "norvalis/norvalis"
    }
  }
}
