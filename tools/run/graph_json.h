// The structure the graph view draws, described once per definition: the
// machine's states and transitions with readable conditions, each state's
// node tree (names, types, attributes, wired inputs, embedded machines), the
// parameters with the ranges the definition suggests for them and the
// messages its conditions test.
#pragma once

#include <string>

#include "anim/anim_ctrl.h"
#include "runner.h"

namespace animrun {

// One JSON object:
//   "params": [{"name", "type": "int"|"float"|"vec3"|"vec4", "value" (default),
//               "min", "max" (int and float: the range the controls offer)}],
//   "messages": names tested by conditions,
//   "initial": the machine's initial state,
//   "states": [{"id", "name", "type" (builder), "children" (random states),
//               "top": node at the top of the tree (0: none),
//               "nodes": [{"id", "name", "type", "in": input node per slot
//                          (0: unassigned), "attrs": [[key, text], ...],
//                          "sm": {"initial", "states": [node IDs],
//                                 "transitions": [...]} (embedded machines)}]}],
//   "transitions": [{"id", "from", "to", "duration" (s), "priority", "cond"}]
// with "cond" a readable text of the transition's conditions.
std::string DescribeGraphJson(const LoadedDefinition& ld, pelm::AnimCtrl* ctrl);

}  // namespace animrun
