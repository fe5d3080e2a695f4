// Evaluates one local value of a Terraform file, with the module variables given on the
// command line, so tests can check that our code and a module compute the same thing:
//
//	hcleval FILE LOCAL [NAME=VALUE | NAME]...
//
// NAME=VALUE sets var.NAME to the text VALUE, a bare NAME sets it to null. Prints the result
// (a text) and exits 0; prints the diagnostics and exits 1 when it cannot. Only the functions
// the local uses are known: coalesce, join and replace (a plain replacement unless the
// pattern is written /.../, as in Terraform).
package main

import (
	"fmt"
	"os"
	"regexp"
	"strings"

	"github.com/hashicorp/hcl/v2"
	"github.com/hashicorp/hcl/v2/hclsyntax"
	"github.com/zclconf/go-cty/cty"
	"github.com/zclconf/go-cty/cty/function"
	"github.com/zclconf/go-cty/cty/function/stdlib"
)

var replaceFunc = function.New(&function.Spec{
	Params: []function.Parameter{
		{Name: "str", Type: cty.String},
		{Name: "substr", Type: cty.String},
		{Name: "replace", Type: cty.String},
	},
	Type: function.StaticReturnType(cty.String),
	Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
		str, substr, repl := args[0].AsString(), args[1].AsString(), args[2].AsString()
		if len(substr) > 1 && strings.HasPrefix(substr, "/") && strings.HasSuffix(substr, "/") {
			re, err := regexp.Compile(substr[1 : len(substr)-1])
			if err != nil {
				return cty.NilVal, err
			}
			return cty.StringVal(re.ReplaceAllString(str, repl)), nil
		}
		return cty.StringVal(strings.ReplaceAll(str, substr, repl)), nil
	},
})

func fail(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: hcleval FILE LOCAL [NAME=VALUE | NAME]...")
		os.Exit(2)
	}
	src, err := os.ReadFile(os.Args[1])
	if err != nil {
		fail("%v", err)
	}
	file, diags := hclsyntax.ParseConfig(src, os.Args[1], hcl.Pos{Line: 1, Column: 1, Byte: 0})
	if diags.HasErrors() {
		fail("%s", diags.Error())
	}
	var expr hcl.Expression
	for _, block := range file.Body.(*hclsyntax.Body).Blocks {
		if block.Type != "locals" {
			continue
		}
		if attr, ok := block.Body.Attributes[os.Args[2]]; ok {
			expr = attr.Expr
		}
	}
	if expr == nil {
		fail("no local %s in %s", os.Args[2], os.Args[1])
	}
	vars := map[string]cty.Value{}
	for _, arg := range os.Args[3:] {
		if name, value, ok := strings.Cut(arg, "="); ok {
			vars[name] = cty.StringVal(value)
		} else {
			vars[arg] = cty.NullVal(cty.String)
		}
	}
	ctx := &hcl.EvalContext{
		Variables: map[string]cty.Value{"var": cty.ObjectVal(vars)},
		Functions: map[string]function.Function{
			"coalesce": stdlib.CoalesceFunc,
			"join":     stdlib.JoinFunc,
			"replace":  replaceFunc,
		},
	}
	value, diags := expr.Value(ctx)
	if diags.HasErrors() {
		fail("%s", diags.Error())
	}
	if value.IsNull() || value.Type() != cty.String {
		fail("%s is not a text: %#v", os.Args[2], value)
	}
	fmt.Print(value.AsString())
}
