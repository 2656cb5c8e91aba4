/*
 * Collects a result row from each finished case in one table shared by the whole program and
 * writes them out as aligned text. Adding and copying rows take the same mutex; printing works on
 * such a copy, so it holds no lock while it measures and writes.
 */
#include "tests/faults/FaultMatrixTable.h"

#include <algorithm>
#include <array>

namespace velmo::faults {

FaultMatrixTable& FaultMatrixTable::shared() {
  static FaultMatrixTable table;
  return table;
}

void FaultMatrixTable::add(Row row) {
  std::lock_guard guard(lock_);
  rows_.push_back(std::move(row));
}

std::vector<FaultMatrixTable::Row> FaultMatrixTable::rows() const {
  std::lock_guard guard(lock_);
  return rows_;
}

void FaultMatrixTable::print(std::ostream& out) const {
  const auto all = rows();
  std::array<std::string, 5> heading = {"case", "camera", "expected", "observed", "result"};
  std::array<std::size_t, 5> width{};
  for (std::size_t i = 0; i < heading.size(); ++i) width[i] = heading[i].size();
  for (const auto& row : all) {
    width[0] = std::max(width[0], row.faultCase.size());
    width[1] = std::max(width[1], row.camera.size());
    width[2] = std::max(width[2], row.expected.size());
    width[3] = std::max(width[3], row.observed.size());
  }
  auto line = [&](const std::array<std::string, 5>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out << cells[i];
      // Pads to the column width plus two: "camera" in a column widened to 9 by "Extension" gets 5
      // spaces. Widths must cover every cell, as the subtraction is unsigned.
      if (i + 1 < cells.size()) out << std::string(width[i] - cells[i].size() + 2, ' ');
    }
    out << '\n';
  };
  line(heading);
  std::size_t passed = 0;
  for (const auto& row : all) {
    line({row.faultCase, row.camera, row.expected, row.observed, row.passed ? "pass" : "FAIL"});
    if (row.passed) ++passed;
  }
  out << passed << " of " << all.size() << " passed\n";
}

}  // namespace velmo::faults
