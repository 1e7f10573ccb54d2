#pragma once
#include <string>

namespace vesk {

// Smallest positive CPU limit of the control groups the process belongs to, 0 when none.
int cgroupCpuLimit(const std::string& membershipFile, const std::string& hierarchyRoot);

// Worker count for the runtime: 0 means "pass nothing, let the runtime decide".
int defaultThreadCount();

}  // namespace vesk
