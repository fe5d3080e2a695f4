# The subscription's onboarding to the controller. The application's secret comes from the
# environment of terraform (TF_VAR_client_secret).
resource "norvalis_account" "subscription" {
  # One onboarding or none, as the onboarding writer fills this file in.{#
  count = $count
  #}

  account_name        = var.account_name
  cloud_type          = 8
  arm_subscription_id = var.subscription_id
  arm_directory_id    = var.tenant_id
  arm_application_id  = var.client_id
  arm_application_key = var.client_secret
}

