// pkgtool diff: what changed between two packages, entry by entry and
// level by level.
#pragma once

#include <string>

namespace pkgtool {

struct DiffArgs {
  std::string a, b;
  bool flat = false;  // both files are flat packages
  bool json = false;
  // Compare content only: signature parts are left out and nested packages
  // are compared by their content digest, as info's content digest does.
  bool content = false;
};

// Exit status 0 when the packages hold the same, 1 when they differ.
int RunDiff(const DiffArgs& args);

}  // namespace pkgtool
