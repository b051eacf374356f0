// Built instead of run_module.cpp while the tree has no module entry point.
#include "tools/pkgtool/common.h"
#include "tools/pkgtool/run_module.h"

namespace pkgtool {

bool HasModule() { return false; }

int RunExtract(const ExtractArgs&) { throw ToolError("extract: this build of pkgtool holds no module"); }
int RunEccCheck(const EccArgs&) { throw ToolError("ecc check: this build of pkgtool holds no module"); }

}  // namespace pkgtool
