// One host platform serves many inputs of a fuzzer, as one PEI phase serves
// many calls, and is replaced by a new one once its arena is mostly used.
#pragma once

#include <cstdint>
#include <memory>

#include "host/host_pei.h"

namespace host_phase {

inline constexpr uint32_t kArenaBytes = 32u << 20;
inline constexpr uint64_t kRenewAtBytes = 24u << 20;

// Makes *pei anew when there is none or its arena is mostly used, and says
// so: the caller then runs the module's entry point on it.
inline bool RenewWhenUsed(std::unique_ptr<HostPei>& pei) {
  if (pei != nullptr && pei->counters().peak_bytes <= kRenewAtBytes) return false;
  pei.reset();
  HostPei::Options options;
  options.arena_bytes = kArenaBytes;
  options.hob_bytes = 256u << 10;
  options.keep_arena = true;
  pei = std::make_unique<HostPei>(options);
  return true;
}

}  // namespace host_phase
