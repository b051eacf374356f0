// The module's limits checked on a package that pkgtool builds or reads:
// what the module would refuse (errors) and what it would mishandle or
// ignore (warnings). build refuses on errors (and on warnings with
// --strict); info reports both.
#pragma once

#include <string>
#include <vector>

#include "tools/pkgtool/package_reader.h"

namespace pkgtool {

struct Finding {
  bool error = false;  // false: a warning
  std::string where;   // "entry 2 (region_image): region entry 3"
  std::string what;
};

// Checks a container and, inside it, nested system packages and region
// images.
std::vector<Finding> CheckPackage(const ContainerInfo& container);

}  // namespace pkgtool
