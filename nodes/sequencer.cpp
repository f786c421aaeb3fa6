// Placeholder until the node type is built: the factory makes no node.
#include "graph/node_factory.h"

namespace pelm {

BRIXBaseNodeDef* CreateSequencerDef(const Value& /*json*/, IHSMAlloc* /*alloc*/) { return nullptr; }

}  // namespace pelm
