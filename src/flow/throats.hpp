#pragma once
// Patches become the ordered throat list.
#include <vector>

#include "flow/faces.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

// Patch roots are the listed faces j with fpar(j) == j. Returns the throats in order
// (a, b, root face) and writes throatAt(r) = the throat of root r, so a face's throat
// is throatAt(fpar(j)): one read instead of a search. Other entries are left as they are.
std::vector<LabelPair> collectThroats(const ExecSpace& space, const FaceList& list, const LongView& fpar,
                                      const LongView& throatAt);

}  // namespace vesk
