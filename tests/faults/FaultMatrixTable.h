#pragma once
// The fault matrix as a table: one row per case and camera, filled in as the
// cases run and printed when the test program ends.

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace velmo::faults {

class FaultMatrixTable {
 public:
  struct Row {
    std::string faultCase;
    std::string camera;
    std::string expected;
    std::string observed;
    bool passed = false;
  };

  static FaultMatrixTable& shared();

  void add(Row row);
  std::vector<Row> rows() const;
  // Aligned columns: case, camera, expected, observed, result; then a count line.
  void print(std::ostream& out) const;

 private:
  mutable std::mutex lock_;
  std::vector<Row> rows_;  // guarded by lock_
};

}  // namespace velmo::faults
