// pkgtool matrix: every package of a plan extracted on every platform file
// in every boot mode, one pkgtool extract process per cell, each cell's
// result against its expectation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pkgtool {

struct MatrixArgs {
  std::string self;                  // this program, run once per cell
  std::string plan;                  // PLAN.json (not with --merge)
  std::vector<std::string> merge;    // slice reports to join
  unsigned jobs = 0;                 // 0: as many as cores
  std::optional<std::string> shard;  // "K/N"
  bool json = false;                 // the report as JSON on stdout instead of the table
  std::optional<std::string> output; // the JSON report also to this file
  std::optional<std::string> junit;  // JUnit XML to this file
};

// Exit status 0 when every cell is as expected, 1 when one is not.
int RunMatrix(const MatrixArgs& args);

}  // namespace pkgtool
