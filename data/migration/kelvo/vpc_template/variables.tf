variable "account_id" {
  type = string
}

variable "aws_account_role" {
  type = string
}

variable "account_name" {
  type = string
}

variable "controller_ip" {
  type = string
}

# One route-table variable per VPC follows.
