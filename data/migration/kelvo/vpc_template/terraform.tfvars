account_id       = "$account_id"
aws_account_role = "$aws_account_role"
account_name     = "$account_name"
controller_ip    = "$controller_ip"
