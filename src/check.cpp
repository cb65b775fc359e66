// The check of a prepared forest's split nodes (see check_splits() in
// R/validate.R), made in one pass over the node tables: which of the
// faults that check tells, if any, the tables have.
#include <cmath>

#include <R.h>
#include <Rinternals.h>

namespace {

// The faults, in the order the check tells them: the first one found in
// this order is the one reported, whichever node has it.
enum Fault {
  kNone = 0,
  kNoKind,           // a node has no kind
  kLeftOutside,      // a left link leads outside its tree
  kLeftBack,         // a left link leads to its node or an earlier one
  kRightOutside,
  kRightBack,
  kBadPredictor,     // a split tests a predictor the model does not have
  kNoThreshold,      // a threshold split has no threshold
  kBadLevels         // a factor split's level set is not a usable code
};

// What is wrong with the links of one side, over every split node.
struct SideFaults {
  bool outside;  // missing, negative or past the tree's last node
  bool back;     // at or before its node
};

void check_link(int link, R_xlen_t row, R_xlen_t n, SideFaults* f) {
  if (link == NA_INTEGER || link < 0 || link >= n) {
    f->outside = true;
  } else if (link <= row) {
    f->back = true;
  }
}

}  // namespace

// `kind`, `left`, `right`, `var` (integer) and `point` (double): the node
// tables, all of one size, N rows; `categorical`, one logical per
// predictor. Returns the Fault (an integer) that the tables have first.
extern "C" SEXP Kestrune_check_splits(SEXP kind, SEXP left, SEXP right,
                                      SEXP var, SEXP point,
                                      SEXP categorical) {
  const R_xlen_t size = Rf_xlength(kind);
  if (TYPEOF(kind) != INTSXP || TYPEOF(left) != INTSXP ||
      TYPEOF(right) != INTSXP || TYPEOF(var) != INTSXP ||
      TYPEOF(point) != REALSXP || TYPEOF(categorical) != LGLSXP ||
      !Rf_isMatrix(kind) || Rf_xlength(left) != size ||
      Rf_xlength(right) != size || Rf_xlength(var) != size ||
      Rf_xlength(point) != size) {
    Rf_error("the node tables are not all of one type and size");
  }
  const R_xlen_t n = size > 0 ? Rf_nrows(kind) : 1;
  const int* k = INTEGER(kind);
  const int* l = INTEGER(left);
  const int* r = INTEGER(right);
  const int* v = INTEGER(var);
  const double* p = REAL(point);
  const int* cat = LOGICAL(categorical);
  const R_xlen_t n_vars = Rf_xlength(categorical);
  bool no_kind = false;
  bool bad_var = false;
  bool no_threshold = false;
  bool bad_levels = false;
  SideFaults sides[2] = {{false, false}, {false, false}};
  R_xlen_t row = 0;
  for (R_xlen_t j = 0; j < size; ++j, ++row) {
    if (row == n) row = 0;
    if (k[j] == NA_INTEGER) no_kind = true;
    if (k[j] != -3) continue;
    check_link(l[j], row, n, &sides[0]);
    check_link(r[j], row, n, &sides[1]);
    const int vj = v[j];
    if (vj == NA_INTEGER || vj < 0 || vj >= n_vars) {
      bad_var = true;
      continue;
    }
    const double x = p[j];
    if (cat[vj] == 0) {
      if (ISNAN(x)) no_threshold = true;
    } else if (!(x >= 0 && x < 2147483648.0) || x != std::floor(x)) {
      // missing, negative, past bit 31, or not a whole number
      bad_levels = true;
    }
  }
  Fault fault = kNone;
  if (no_kind) {
    fault = kNoKind;
  } else if (sides[0].outside || sides[0].back) {
    fault = sides[0].outside ? kLeftOutside : kLeftBack;
  } else if (sides[1].outside || sides[1].back) {
    fault = sides[1].outside ? kRightOutside : kRightBack;
  } else if (bad_var) {
    fault = kBadPredictor;
  } else if (no_threshold) {
    fault = kNoThreshold;
  } else if (bad_levels) {
    fault = kBadLevels;
  }
  return Rf_ScalarInteger(fault);
}
