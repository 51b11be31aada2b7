#pragma once

// What the processor we run on can do, for code that has faster paths
// compiled per function for newer instruction sets.
namespace vx::os {

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;  // SHA-1/SHA-256 extensions (SHA-NI)
};

// Probed once, on first use; safe to call from any thread.
const CpuFeatures& cpu_features();

}  // namespace vx::os
