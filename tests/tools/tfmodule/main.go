// Evaluates what a VPC file of an account folder hands its module, so the simulated apply of
// the tests creates what the module declares without Terraform:
//
//	tfmodule vars VARS_FILE
//	tfmodule eval VPC_FILE VARS_FILE
//	tfmodule local FILE LOCAL [NAME=VALUE | NAME]...
//
// vars prints the attributes of a .tfvars file (HCL, or JSON when the name ends in .json) as
// one JSON object. eval reads the one module block of VPC_FILE with var.* taken from
// VARS_FILE, converts its arguments to the types the module's variables.tf declares (its
// folder is the block's source, beside VPC_FILE; defaults for those left out), evaluates the
// locals of the module in the order they use each other, plans its resources (each instance by
// its address, count and for_each expanded, with the arguments known before the apply and
// "(known after apply)" for the rest, ids included), checks their preconditions, and prints
// {"name": <module label>, "inputs": {...}, "locals": {...}, "resources": {<address>: {...}}}.
// A resource of VPC_FILE stands for itself: its id is its address ("aws_internet_gateway.x"),
// as an imported resource is known only by where it lives. local prints one local value of
// FILE, a text, with var.NAME set to the text VALUE (a bare NAME: null), so tests can check that
// our code and a module compute the same thing. Diagnostics go to stdout with exit status 1; a
// usage error exits 2.
package main

import (
	"encoding/json"
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"strings"

	"github.com/hashicorp/hcl/v2"
	"github.com/hashicorp/hcl/v2/ext/tryfunc"
	"github.com/hashicorp/hcl/v2/ext/typeexpr"
	"github.com/hashicorp/hcl/v2/hclsyntax"
	hcljson "github.com/hashicorp/hcl/v2/json"
	"github.com/zclconf/go-cty/cty"
	"github.com/zclconf/go-cty/cty/convert"
	"github.com/zclconf/go-cty/cty/function"
	"github.com/zclconf/go-cty/cty/function/stdlib"
	ctyjson "github.com/zclconf/go-cty/cty/json"
)

func fail(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
	os.Exit(1)
}

func check(diags hcl.Diagnostics) {
	if diags.HasErrors() {
		fail("%s", diags.Error())
	}
}

func parse(path string) *hcl.File {
	src, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	var file *hcl.File
	var diags hcl.Diagnostics
	if strings.HasSuffix(path, ".json") {
		file, diags = hcljson.Parse(src, path)
	} else {
		file, diags = hclsyntax.ParseConfig(src, path, hcl.Pos{Line: 1, Column: 1, Byte: 0})
	}
	check(diags)
	return file
}

func syntaxBody(file *hcl.File) *hclsyntax.Body {
	body, ok := file.Body.(*hclsyntax.Body)
	if !ok {
		fail("%s is no native HCL file", file.Body.MissingItemRange().Filename)
	}
	return body
}

// The attributes of a variables file, each a constant.
func readVars(path string) map[string]cty.Value {
	attrs, diags := parse(path).Body.JustAttributes()
	check(diags)
	vars := map[string]cty.Value{}
	for name, attr := range attrs {
		value, diags := attr.Expr.Value(nil)
		check(diags)
		vars[name] = value
	}
	return vars
}

// Terraform's replace: a pattern written /.../ is a regular expression.
var replaceFunc = function.New(&function.Spec{
	Params: []function.Parameter{
		{Name: "str", Type: cty.String},
		{Name: "substr", Type: cty.String},
		{Name: "replace", Type: cty.String},
	},
	Type: function.StaticReturnType(cty.String),
	Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
		pattern := args[1].AsString()
		if len(pattern) > 1 && strings.HasPrefix(pattern, "/") && strings.HasSuffix(pattern, "/") {
			re := cty.StringVal(pattern[1 : len(pattern)-1])
			return stdlib.RegexReplaceFunc.Call([]cty.Value{args[0], re, args[2]})
		}
		return stdlib.ReplaceFunc.Call(args)
	},
})

// Terraform's coalesce: the first argument that is neither null nor an empty text.
var coalesceFunc = function.New(&function.Spec{
	VarParam: &function.Parameter{Name: "vals", Type: cty.DynamicPseudoType, AllowNull: true},
	Type: func(args []cty.Value) (cty.Type, error) {
		types := make([]cty.Type, len(args))
		for i, arg := range args {
			types[i] = arg.Type()
		}
		unified, _ := convert.UnifyUnsafe(types)
		if unified == cty.NilType {
			return cty.NilType, fmt.Errorf("the arguments of coalesce have no common type")
		}
		return unified, nil
	},
	Impl: func(args []cty.Value, retType cty.Type) (cty.Value, error) {
		for _, arg := range args {
			if arg.IsNull() || (arg.Type() == cty.String && arg.AsString() == "") {
				continue
			}
			return convert.Convert(arg, retType)
		}
		return cty.NilVal, fmt.Errorf("no non-null, non-empty argument")
	},
})

var startswithFunc = function.New(&function.Spec{
	Params: []function.Parameter{{Name: "str", Type: cty.String}, {Name: "prefix", Type: cty.String}},
	Type:   function.StaticReturnType(cty.Bool),
	Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
		return cty.BoolVal(strings.HasPrefix(args[0].AsString(), args[1].AsString())), nil
	},
})

// cidrsubnet(prefix, newbits, netnum), IPv4 and IPv6 alike.
var cidrsubnetFunc = function.New(&function.Spec{
	Params: []function.Parameter{
		{Name: "prefix", Type: cty.String},
		{Name: "newbits", Type: cty.Number},
		{Name: "netnum", Type: cty.Number},
	},
	Type: function.StaticReturnType(cty.String),
	Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
		_, network, err := net.ParseCIDR(args[0].AsString())
		if err != nil {
			return cty.NilVal, err
		}
		newbits, _ := args[1].AsBigFloat().Int64()
		netnum, _ := args[2].AsBigFloat().Int(nil)
		ones, bits := network.Mask.Size()
		if newbits < 0 || ones+int(newbits) > bits {
			return cty.NilVal, fmt.Errorf("%d new bits do not fit %s", newbits, network)
		}
		if netnum.Sign() < 0 || netnum.BitLen() > int(newbits) {
			return cty.NilVal, fmt.Errorf("network number %s does not fit %d bits", netnum, newbits)
		}
		address := new(big.Int).SetBytes(network.IP)
		address.Or(address, new(big.Int).Lsh(netnum, uint(bits-ones-int(newbits))))
		ip := make(net.IP, len(network.IP))
		address.FillBytes(ip)
		return cty.StringVal(fmt.Sprintf("%s/%d", ip, ones+int(newbits))), nil
	},
})

// cidrnetmask(prefix): the dotted mask of an IPv4 prefix; an IPv6 one has none.
var cidrnetmaskFunc = function.New(&function.Spec{
	Params: []function.Parameter{{Name: "prefix", Type: cty.String}},
	Type:   function.StaticReturnType(cty.String),
	Impl: func(args []cty.Value, _ cty.Type) (cty.Value, error) {
		_, network, err := net.ParseCIDR(args[0].AsString())
		if err != nil {
			return cty.NilVal, err
		}
		if network.IP.To4() == nil {
			return cty.NilVal, fmt.Errorf("%s is no IPv4 prefix", network)
		}
		return cty.StringVal(net.IP(network.Mask).String()), nil
	},
})

var functions = map[string]function.Function{
	"can":         tryfunc.CanFunc,
	"cidrnetmask": cidrnetmaskFunc,
	"cidrsubnet":  cidrsubnetFunc,
	"coalesce":    coalesceFunc,
	"contains":    stdlib.ContainsFunc,
	"floor":       stdlib.FloorFunc,
	"join":        stdlib.JoinFunc,
	"keys":        stdlib.KeysFunc,
	"length":      stdlib.LengthFunc,
	"log":         stdlib.LogFunc,
	"max":         stdlib.MaxFunc,
	"merge":       stdlib.MergeFunc,
	"range":       stdlib.RangeFunc,
	"regex":       stdlib.RegexFunc,
	"replace":     replaceFunc,
	"startswith":  startswithFunc,
	"tostring":    stdlib.MakeToFunc(cty.String),
	"try":         tryfunc.TryFunc,
}

type moduleCall struct {
	name, dir string
	args      map[string]cty.Value
}

// The module block's arguments; resources of the file are known by their addresses.
func moduleArguments(vpcFile string, vars map[string]cty.Value) moduleCall {
	body := syntaxBody(parse(vpcFile))
	resources := map[string]map[string]cty.Value{}
	var module *hclsyntax.Block
	for _, block := range body.Blocks {
		switch {
		case block.Type == "resource" && len(block.Labels) == 2:
			kind, name := block.Labels[0], block.Labels[1]
			if resources[kind] == nil {
				resources[kind] = map[string]cty.Value{}
			}
			resources[kind][name] = cty.ObjectVal(map[string]cty.Value{"id": cty.StringVal(kind + "." + name)})
		case block.Type == "module" && len(block.Labels) == 1:
			if module != nil {
				fail("more than one module block")
			}
			module = block
		}
	}
	if module == nil {
		fail("no module block")
	}
	ctx := &hcl.EvalContext{Variables: map[string]cty.Value{"var": cty.ObjectVal(vars)}, Functions: functions}
	for kind, named := range resources {
		ctx.Variables[kind] = cty.ObjectVal(named)
	}
	call := moduleCall{name: module.Labels[0], args: map[string]cty.Value{}}
	for name, attr := range module.Body.Attributes {
		if name == "providers" {
			continue
		}
		value, diags := attr.Expr.Value(ctx)
		check(diags)
		if name == "source" {
			if value.Type() != cty.String || value.IsNull() {
				fail("the source of module %s is no text", call.name)
			}
			call.dir = filepath.Join(filepath.Dir(vpcFile), value.AsString())
			continue
		}
		call.args[name] = value
	}
	if call.dir == "" {
		fail("module %s has no source", call.name)
	}
	return call
}

// The arguments converted to the declared types, the defaults where one is left out.
func moduleInputs(moduleDir string, args map[string]cty.Value) map[string]cty.Value {
	inputs := map[string]cty.Value{}
	for _, block := range syntaxBody(parse(filepath.Join(moduleDir, "variables.tf"))).Blocks {
		if block.Type != "variable" || len(block.Labels) != 1 {
			continue
		}
		name := block.Labels[0]
		typ := cty.DynamicPseudoType
		if attr, ok := block.Body.Attributes["type"]; ok {
			var diags hcl.Diagnostics
			typ, diags = typeexpr.TypeConstraint(attr.Expr)
			check(diags)
		}
		value, given := args[name]
		if !given {
			attr, ok := block.Body.Attributes["default"]
			if !ok {
				fail("the module needs %s", name)
			}
			var diags hcl.Diagnostics
			value, diags = attr.Expr.Value(nil)
			check(diags)
		}
		converted, err := convert.Convert(value, typ)
		if err != nil {
			fail("%s: %v", name, err)
		}
		inputs[name] = converted
		delete(args, name)
	}
	for name := range args {
		fail("the module has no variable %s", name)
	}
	return inputs
}

// The blocks of every .tf file of the module.
func moduleBlocks(moduleDir string) []*hclsyntax.Block {
	files, err := filepath.Glob(filepath.Join(moduleDir, "*.tf"))
	if err != nil || len(files) == 0 {
		fail("no module in %s", moduleDir)
	}
	var blocks []*hclsyntax.Block
	for _, file := range files {
		blocks = append(blocks, syntaxBody(parse(file)).Blocks...)
	}
	return blocks
}

// The locals of the module, each evaluated after those it refers to (an error inside try()
// must never stand for a local not known yet).
func moduleLocals(blocks []*hclsyntax.Block, inputs map[string]cty.Value) map[string]cty.Value {
	pending := map[string]hcl.Expression{}
	for _, block := range blocks {
		if block.Type == "locals" {
			for name, attr := range block.Body.Attributes {
				pending[name] = attr.Expr
			}
		}
	}
	locals := map[string]cty.Value{}
	for len(pending) > 0 {
		progress := false
		for name, expr := range pending {
			if !refersOnlyTo(expr, locals) {
				continue
			}
			value, diags := expr.Value(evalContext(inputs, locals))
			check(diags)
			locals[name] = value
			delete(pending, name)
			progress = true
		}
		if !progress {
			fail("the locals refer to each other in a circle")
		}
	}
	return locals
}

func evalContext(inputs, locals map[string]cty.Value) *hcl.EvalContext {
	return &hcl.EvalContext{
		Variables: map[string]cty.Value{"var": cty.ObjectVal(inputs), "local": cty.ObjectVal(locals)},
		Functions: functions,
	}
}

// The instances a plan makes of each resource of the module, by address, with the arguments
// known before anything exists: a reference to another resource reads that resource's
// arguments, and its id is known only after apply. The resources are planned in the order of
// the module's files, so one may refer only to those before it (else the evaluation fails).
// Every precondition is checked for every instance, as a plan would before anything is created.
func planResources(blocks []*hclsyntax.Block, inputs, locals map[string]cty.Value) map[string]cty.Value {
	planned := map[string]map[string]cty.Value{}
	instances := map[string]cty.Value{}
	for _, block := range blocks {
		if block.Type != "resource" || len(block.Labels) != 2 {
			continue
		}
		ctx := evalContext(inputs, locals)
		for kind, named := range planned {
			ctx.Variables[kind] = cty.ObjectVal(named)
		}
		kind, name := block.Labels[0], block.Labels[1]
		if planned[kind] == nil {
			planned[kind] = map[string]cty.Value{}
		}
		planned[kind][name] = planResource(kind+"."+name, block, ctx, instances)
	}
	return instances
}

type instanceKey struct {
	address string
	key     string               // the for_each key
	vars    map[string]cty.Value // count or each, as the instance sees it
}

// The instance keys of a resource, and its meta-argument that made them: count, for_each, or
// none for the one instance.
func instanceKeys(address string, body *hclsyntax.Body, ctx *hcl.EvalContext) ([]instanceKey, string) {
	if attr, ok := body.Attributes["count"]; ok {
		value, diags := attr.Expr.Value(ctx)
		check(diags)
		n, _ := value.AsBigFloat().Int64()
		keys := []instanceKey{}
		for i := int64(0); i < n; i++ {
			keys = append(keys, instanceKey{address: fmt.Sprintf("%s[%d]", address, i), vars: map[string]cty.Value{
				"count": cty.ObjectVal(map[string]cty.Value{"index": cty.NumberIntVal(i)})}})
		}
		return keys, "count"
	}
	if attr, ok := body.Attributes["for_each"]; ok {
		value, diags := attr.Expr.Value(ctx)
		check(diags)
		keys := []instanceKey{}
		for it := value.ElementIterator(); it.Next(); {
			key, element := it.Element()
			if value.Type().IsSetType() {
				key = element
			}
			keys = append(keys, instanceKey{fmt.Sprintf("%s[%q]", address, key.AsString()), key.AsString(),
				map[string]cty.Value{"each": cty.ObjectVal(map[string]cty.Value{"key": key, "value": element})}})
		}
		return keys, "for_each"
	}
	return []instanceKey{{address: address}}, ""
}

var metaArguments = map[string]bool{"count": true, "for_each": true, "depends_on": true, "provider": true}

// Plans every instance of the resource; returns the resource as other resources see it: a
// tuple of instances by count, an object of them by for_each, else the one instance.
func planResource(address string, block *hclsyntax.Block, ctx *hcl.EvalContext, instances map[string]cty.Value) cty.Value {
	keys, expansion := instanceKeys(address, block.Body, ctx)
	tuple := []cty.Value{}
	byKey := map[string]cty.Value{}
	for _, key := range keys {
		for name, value := range key.vars {
			ctx.Variables[name] = value
		}
		arguments := map[string]cty.Value{"id": cty.UnknownVal(cty.String)}
		for name, attr := range block.Body.Attributes {
			if metaArguments[name] {
				continue
			}
			value, diags := attr.Expr.Value(ctx)
			check(diags)
			arguments[name] = value
		}
		checkPreconditions(key.address, block.Body, ctx)
		instances[key.address] = cty.ObjectVal(arguments)
		tuple = append(tuple, instances[key.address])
		byKey[key.key] = instances[key.address]
		for name := range key.vars {
			delete(ctx.Variables, name)
		}
	}
	switch expansion {
	case "count":
		return cty.TupleVal(tuple)
	case "for_each":
		return cty.ObjectVal(byKey)
	}
	return tuple[0]
}

// Fails with the error message of the first precondition of the instance that does not hold;
// one that depends on what only the apply knows is left to the apply.
func checkPreconditions(address string, body *hclsyntax.Body, ctx *hcl.EvalContext) {
	for _, lifecycle := range body.Blocks {
		if lifecycle.Type != "lifecycle" {
			continue
		}
		for _, precondition := range lifecycle.Body.Blocks {
			if precondition.Type != "precondition" {
				continue
			}
			holds, diags := precondition.Body.Attributes["condition"].Expr.Value(ctx)
			check(diags)
			if !holds.IsKnown() || holds.True() {
				continue
			}
			message, diags := precondition.Body.Attributes["error_message"].Expr.Value(ctx)
			check(diags)
			fail("%s: %s", address, message.AsString())
		}
	}
}

// A call of a function the evaluator lacks would make try() and can() take their other road
// without a word: such a module is refused.
func checkFunctions(blocks []*hclsyntax.Block) {
	for _, block := range blocks {
		if block.Type != "locals" && block.Type != "resource" {
			continue
		}
		check(hclsyntax.VisitAll(block.Body, func(node hclsyntax.Node) hcl.Diagnostics {
			if call, ok := node.(*hclsyntax.FunctionCallExpr); ok {
				if _, known := functions[call.Name]; !known {
					fail("%s: the evaluator has no function %s", call.Range(), call.Name)
				}
			}
			return nil
		}))
	}
}

// JSON of a value, with "(known after apply)" where the plan cannot know it.
func plainValue(value cty.Value) interface{} {
	switch {
	case !value.IsKnown():
		return "(known after apply)"
	case value.IsNull():
		return nil
	case value.Type() == cty.String:
		return value.AsString()
	case value.Type() == cty.Bool:
		return value.True()
	case value.Type() == cty.Number:
		return json.Number(value.AsBigFloat().Text('f', -1))
	case value.Type().IsMapType() || value.Type().IsObjectType():
		out := map[string]interface{}{}
		for it := value.ElementIterator(); it.Next(); {
			key, element := it.Element()
			out[key.AsString()] = plainValue(element)
		}
		return out
	}
	out := []interface{}{}
	for it := value.ElementIterator(); it.Next(); {
		_, element := it.Element()
		out = append(out, plainValue(element))
	}
	return out
}

func plainValues(values map[string]cty.Value) map[string]interface{} {
	out := map[string]interface{}{}
	for name, value := range values {
		out[name] = plainValue(value)
	}
	return out
}

func refersOnlyTo(expr hcl.Expression, known map[string]cty.Value) bool {
	for _, traversal := range expr.Variables() {
		if traversal.RootName() != "local" || len(traversal) < 2 {
			continue
		}
		if attr, ok := traversal[1].(hcl.TraverseAttr); ok {
			if _, done := known[attr.Name]; !done {
				return false
			}
		}
	}
	return true
}

func jsonOf(values map[string]cty.Value) map[string]json.RawMessage {
	out := map[string]json.RawMessage{}
	for name, value := range values {
		text, err := ctyjson.Marshal(value, value.Type())
		if err != nil {
			fail("%s: %v", name, err)
		}
		out[name] = text
	}
	return out
}

func printJSON(value interface{}) {
	text, err := json.Marshal(value)
	if err != nil {
		fail("%v", err)
	}
	fmt.Println(string(text))
}

// One local of file, a text, from the variables given as NAME=VALUE or NAME (null).
func oneLocal(file, name string, assignments []string) string {
	vars := map[string]cty.Value{}
	for _, arg := range assignments {
		if key, value, ok := strings.Cut(arg, "="); ok {
			vars[key] = cty.StringVal(value)
		} else {
			vars[arg] = cty.NullVal(cty.String)
		}
	}
	for _, block := range syntaxBody(parse(file)).Blocks {
		if attr, ok := block.Body.Attributes[name]; ok && block.Type == "locals" {
			value, diags := attr.Expr.Value(evalContext(vars, map[string]cty.Value{}))
			check(diags)
			if value.IsNull() || value.Type() != cty.String {
				fail("%s is not a text: %#v", name, value)
			}
			return value.AsString()
		}
	}
	fail("no local %s in %s", name, file)
	return ""
}

func main() {
	usage := len(os.Args) < 2
	if !usage {
		switch os.Args[1] {
		case "vars":
			usage = len(os.Args) != 3
		case "eval":
			usage = len(os.Args) != 4
		case "local":
			usage = len(os.Args) < 4
		default:
			usage = true
		}
	}
	if usage {
		fmt.Fprintln(os.Stderr, "usage: tfmodule vars VARS_FILE | tfmodule eval VPC_FILE VARS_FILE | "+
			"tfmodule local FILE LOCAL [NAME=VALUE | NAME]...")
		os.Exit(2)
	}
	if os.Args[1] == "local" {
		fmt.Print(oneLocal(os.Args[2], os.Args[3], os.Args[4:]))
		return
	}
	if os.Args[1] == "vars" {
		printJSON(jsonOf(readVars(os.Args[2])))
		return
	}
	call := moduleArguments(os.Args[2], readVars(os.Args[3]))
	inputs := moduleInputs(call.dir, call.args)
	blocks := moduleBlocks(call.dir)
	checkFunctions(blocks)
	locals := moduleLocals(blocks, inputs)
	resources := plainValues(planResources(blocks, inputs, locals))
	printJSON(map[string]interface{}{"name": call.name, "inputs": jsonOf(inputs), "locals": jsonOf(locals),
		"resources": resources})
}
