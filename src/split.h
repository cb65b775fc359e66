// The split tests every walk of the engine makes, in one place, so that the
// walks cannot disagree on where a row goes. Plain C++: no R header.
#ifndef KESTRUNE_SPLIT_H
#define KESTRUNE_SPLIT_H

#include <climits>
#include <cstddef>

namespace kestrune {

// Whether bit max(position, 1) - 1 of `code` is set, counting from the least
// significant bit; bits 31 and above, and every bit of a negative code,
// count as unset. Written without branches on the data, as the split test
// makes it for every row at a categorical split.
inline bool bit_is_set(int code, int position) {
  const int bit = position > 1 ? position - 1 : 0;
  // A non-negative code has no bit 31, so clamping the shift loses nothing.
  const unsigned shift = bit < 31 ? static_cast<unsigned>(bit) : 31u;
  return ((static_cast<unsigned>(code) >> shift) & 1u &
          static_cast<unsigned>(code >= 0)) != 0;
}

// Double to int, truncating toward zero; NaN and values whose truncation does
// not fit in an int give INT_MIN.
inline int truncate_to_int(double x) {
  if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int>(x);
  return INT_MIN;
}

// The split test of a categorical variable: the value x picks bit
// max(P, 1) - 1 of the category code, P being x + 1 truncated.
inline bool categorical_goes_left(int code, double x) {
  return bit_is_set(code, truncate_to_int(x + 1.0));
}

// Whether a row whose value is x goes to the left child of a split whose
// test is `test` (2 * variable, plus 1 for a categorical variable) and
// whose split point is `point`.
inline bool split_goes_left(int test, double point, double x) {
  if (test & 1) return categorical_goes_left(truncate_to_int(point), x);
  return x <= point;
}

// Where a walk of whole rows reads a row's features and adds to its
// contributions: variable v of row r is x[r * x_row + v * x_col], its
// contribution c[r * c_row + v * c_col]. Either the matrices themselves
// (column-major) or row-major copies of their rows.
struct Cells {
  const double* x;
  std::ptrdiff_t x_row;
  std::ptrdiff_t x_col;
  double* c;
  std::ptrdiff_t c_row;
  std::ptrdiff_t c_col;
};

}  // namespace kestrune

#endif
