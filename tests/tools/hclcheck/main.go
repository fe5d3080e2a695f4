// Checks that each file named on the command line is valid HCL2 native syntax: prints every
// diagnostic and exits 1 when any of them is an error.
package main

import (
	"fmt"
	"os"

	"github.com/hashicorp/hcl/v2"
	"github.com/hashicorp/hcl/v2/hclsyntax"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: hclcheck FILE...")
		os.Exit(2)
	}
	failed := false
	for _, path := range os.Args[1:] {
		src, err := os.ReadFile(path)
		if err != nil {
			fmt.Println(err)
			failed = true
			continue
		}
		_, diags := hclsyntax.ParseConfig(src, path, hcl.Pos{Line: 1, Column: 1, Byte: 0})
		for _, d := range diags {
			fmt.Println(d.Error())
		}
		if diags.HasErrors() {
			failed = true
		}
	}
	if failed {
		os.Exit(1)
	}
}
