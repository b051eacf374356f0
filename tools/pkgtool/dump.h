// pkgtool dump: one part of one entry, out of any nesting level.
#pragma once

#include <string>

namespace pkgtool {

struct DumpArgs {
  std::string file;
  bool flat = false;
  std::string entry;  // GUID or well-known name
  size_t index = 0;   // the index-th entry of that GUID (0 first)
  std::string part;   // data | data_signature | metadata | metadata_signature
  std::string nested; // levels to descend first: "system_package/region_image", each ENTRY[#N]
  std::string output;
};

int RunDump(const DumpArgs& args);

}  // namespace pkgtool
