// The module's limits checked on a package that pkgtool builds or reads:
// what the module would refuse or build's own rules forbid, such as a gap
// in a region image (errors), and what it would mishandle or ignore
// (warnings). build refuses on errors (and on warnings with
// --strict); info reports both.
#pragma once

#include <string>
#include <vector>

#include "extract/refusal.h"
#include "tools/pkgtool/package_view.h"

namespace pkgtool {

struct Finding {
  bool error = false;  // false: a warning
  std::string where;   // "entry 2 (region_image): region entry 3"
  std::string what;
  // The module refuses the entry whenever it uses it (a region image's
  // limits); false where a build rule or the platform decides.
  bool module_refuses = false;
  // The reason the module reports, where the finding is one of its region
  // rules (extract/region_rules.h); kNone elsewhere.
  RefusalReason reason = RefusalReason::kNone;
};
// what, with " (the module refuses it)" where it does.
std::string FindingText(const Finding& finding);

// Checks a package's container and, inside it, nested system packages and
// region images (opened within budget).
std::vector<Finding> CheckPackage(const PackageView& package, InflateBudget& budget);

}  // namespace pkgtool
