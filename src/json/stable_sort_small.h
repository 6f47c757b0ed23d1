// Sorting the few members of an object or record, keeping equal ones in the order written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace kelmo {

// Sorts [first, last) by `less`, stable. A handful of elements go through an insertion sort,
// which needs no buffer (std::stable_sort allocates one) and beats a merge sort's set-up there.
template <class It, class Less>
void stable_sort_small(It first, It last, Less less) {
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    auto moving = std::move(*i);
    It j = i;
    for (; j != first && less(moving, *std::prev(j)); --j) *j = std::move(*std::prev(j));
    *j = std::move(moving);
  }
}

}  // namespace kelmo
