// CodeLister: a readable listing of instruction nodes, one line per node, for
// tests and diagnostics.
//
// A line is the node's type code followed by its operands as key=value
// pairs, only those that differ from their defaults, for example
//   43 kind=1 root=a index=0
//   208 right=i:6
//   221 target=7
// Values are written with their tag: null, i:5, f:1.5, b:true, s:"x", u:5,
// l:5 (objects and function values as obj and fn).
#ifndef QM_ENGINE_VM_CODELISTER_H
#define QM_ENGINE_VM_CODELISTER_H

#include <string>

#include "CodeBase.h"
#include "FunctionCode.h"
#include "QMObject.h"

std::string ListValue(const QMObject& value);
std::string ListCode(const CodeBase& node);
// Every node of the body, each line ended by "\n".
std::string ListFunctionCode(const FunctionCode& function);

#endif  // QM_ENGINE_VM_CODELISTER_H
