# The controller's user name and password come from the environment of terraform
# (NORVALIS_USERNAME and NORVALIS_PASSWORD), never from these files.
provider "norvalis" {
  controller_ip = var.controller_ip
}
