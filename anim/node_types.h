// The built-in node types: registers the factories of the node types that
// live in nodes/ and sm/ with the graph's node-factory table (the graph's own
// blend-tree, output and pass-through nodes are always there).
#pragma once

namespace pelm {

// Registers the built-in node types once per process; later calls do
// nothing. Called before any graph definition is built.
void RegisterBuiltinNodeTypes();

}  // namespace pelm
