#pragma once
#include <cstddef>
#include <utility>

// The program's general sort. It is not stable, and several parts of the
// program rely on the exact order it leaves equal elements in, so the
// algorithm is fixed to the letter:
//
// - A non-recursive quicksort over an explicit stack of pending ranges
//   (8 * sizeof(void*) - 2 of them: 30 on 32-bit machines, 62 here). The
//   smaller part is always sorted first, so the stack cannot overflow.
// - A range of more than 6 elements: the middle element (index lo + size/2)
//   is swapped to the front as the pivot. Partition with two cursors:
//   `up` starts at lo and moves right past elements that compare <= pivot
//   (stopping after hi); `down` starts at hi + 1 and moves left past elements
//   that compare >= pivot (stopping at lo). While down >= up the two elements
//   are swapped and both cursors move on. Finally the pivot is swapped to
//   `down`. The parts are [lo, down - 1] and [up, hi]; elements between them
//   equal the pivot. The larger part (the left one when their sizes tie) is
//   pushed and the other sorted next; parts of one element are dropped.
// - A range of 6 elements or fewer: selection from the end. The largest
//   element (the first one found among equals) is swapped to the last place,
//   and the range shrinks by one, until one element is left.
//
// compare(a, b) returns a negative number, 0 or a positive number.
namespace vx {

template <class T, class Compare>
void sort(T* base, size_t count, Compare compare) {
  if (count < 2) return;
  using std::swap;
  constexpr ptrdiff_t cutoff = 6;
  constexpr int stack_size = 8 * sizeof(void*) - 2;
  ptrdiff_t lo_stack[stack_size];
  ptrdiff_t hi_stack[stack_size];
  int depth = 0;

  ptrdiff_t lo = 0;
  ptrdiff_t hi = ptrdiff_t(count) - 1;
  for (;;) {
    ptrdiff_t size = hi - lo + 1;
    if (size <= cutoff) {
      for (ptrdiff_t last = hi; last > lo; last--) {
        ptrdiff_t max = lo;
        for (ptrdiff_t p = lo + 1; p <= last; p++) {
          if (compare(base[p], base[max]) > 0) max = p;
        }
        if (max != last) swap(base[max], base[last]);
      }
    } else {
      ptrdiff_t mid = lo + size / 2;
      if (mid != lo) swap(base[mid], base[lo]);
      ptrdiff_t up = lo;
      ptrdiff_t down = hi + 1;
      for (;;) {
        do {
          up++;
        } while (up <= hi && compare(base[up], base[lo]) <= 0);
        do {
          down--;
        } while (down > lo && compare(base[down], base[lo]) >= 0);
        if (down < up) break;
        swap(base[up], base[down]);
      }
      if (down != lo) swap(base[lo], base[down]);

      if (down - 1 - lo >= hi - up) {
        if (lo + 1 < down) {
          lo_stack[depth] = lo;
          hi_stack[depth] = down - 1;
          depth++;
        }
        if (up < hi) {
          lo = up;
          continue;
        }
      } else {
        if (up < hi) {
          lo_stack[depth] = up;
          hi_stack[depth] = hi;
          depth++;
        }
        if (lo + 1 < down) {
          hi = down - 1;
          continue;
        }
      }
    }
    if (depth == 0) return;
    depth--;
    lo = lo_stack[depth];
    hi = hi_stack[depth];
  }
}

}  // namespace vx
