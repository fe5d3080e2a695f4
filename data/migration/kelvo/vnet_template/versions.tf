{# Terraform and provider versions. data: terraform_version, azurerm_provider and
   norvalis_provider, each a version constraint, each optional. #}
terraform {
{% if data.terraform_version %}
  required_version = {{ data.terraform_version | hcl }}
{% endif %}
  required_providers {
    azurerm = {
      source  = "hashicorp/azurerm"
{% if data.azurerm_provider %}
      version = {{ data.azurerm_provider | hcl }}
{% endif %}
    }
    norvalis = {
      source  = "norvalis/norvalis"
{% if data.norvalis_provider %}
      version = {{ data.norvalis_provider | hcl }}
{% endif %}
    }
  }
}

