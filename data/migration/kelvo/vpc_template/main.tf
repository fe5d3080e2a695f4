# The account folder: one aws-<region>-<vpc id>.tf file per VPC beside this one, the route
# tables of each VPC in its aws-<region>-<vpc id>.auto.tfvars file.
locals {
  # The role every regional AWS provider of providers.tf assumes in the account.
  account_role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
}
