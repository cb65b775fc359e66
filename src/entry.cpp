// The R-callable entry points: the engine's, which converts the sixteen R
// arguments, runs the engine inside R's random-number-generator scope, and
// reports every failure to R as an R error; one that hands the memory the C
// allocator holds free back to the system; and the content hash of an R
// object.
#include "engine.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <string>
#include <typeinfo>

namespace {

const char* const kSingleValue = "expecting a single value";
const char* const kWrongType = "not compatible with requested type";
const char* const kNotMatrix = "not a matrix";

bool is_accepted_type(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

struct Coercion {
  SEXP x;
  SEXPTYPE type;
};

SEXP coerce_body(void* data) {
  const Coercion* c = static_cast<const Coercion*>(data);
  return Rf_coerceVector(c->x, c->type);
}

// `x` with storage type `type`: the object itself when it has that type, or
// R's coercion of it when it has another accepted type. An R error raised by
// the coercion (say, a warning turned into an error) comes back as a C++
// exception, so that the handles made so far are released before R resumes
// the error.
SEXP with_storage(SEXP x, SEXPTYPE type) {
  if (TYPEOF(x) == static_cast<int>(type)) return x;
  if (!is_accepted_type(x)) throw Rcpp::not_compatible(kWrongType);
  Coercion c = {x, type};
  return Rcpp::unwindProtect(coerce_body, &c);
}

int as_int(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(kSingleValue);
  Rcpp::Shield<SEXP> y(with_storage(x, INTSXP));
  return INTEGER(y)[0];
}

// A logical NA is stored as a non-zero number, so it counts as true.
bool as_bool(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible(kSingleValue);
  Rcpp::Shield<SEXP> y(with_storage(x, LGLSXP));
  return LOGICAL(y)[0] != 0;
}

// Dimensions, if any, are ignored: a matrix is read in column order.
template <int RTYPE>
Rcpp::Vector<RTYPE> as_vector(SEXP x) {
  Rcpp::Shield<SEXP> y(with_storage(x, RTYPE));
  return Rcpp::Vector<RTYPE>(static_cast<SEXP>(y));
}

template <int RTYPE>
Rcpp::Matrix<RTYPE> as_matrix(SEXP x) {
  Rcpp::Shield<SEXP> y(with_storage(x, RTYPE));
  if (!Rf_isMatrix(y)) throw Rcpp::not_a_matrix();
  return Rcpp::Matrix<RTYPE>(static_cast<SEXP>(y));
}

SEXP writable_body(void* data) {
  SEXP x = static_cast<SEXP>(data);
  REAL(x);
  return x;
}

// The matrix the engine writes into. It must be the caller's own double
// matrix: a coerced copy would take the results and be dropped, so any other
// storage type is refused. An ALTREP matrix (for example a wrapper that
// shares its payload with another object) is asked for a writable pointer
// the way R's own code asks for one, so that R gives it a payload of its own
// first when the payload is shared and forgets what it knew about the old
// content (sortedness, no NA). A plain double matrix is used as it is: every
// R variable bound to that same object sees the change.
Rcpp::NumericMatrix as_output_matrix(SEXP x) {
  if (TYPEOF(x) != REALSXP) throw Rcpp::not_compatible(kWrongType);
  if (!Rf_isMatrix(x)) throw Rcpp::not_a_matrix();
  if (ALTREP(x)) Rcpp::unwindProtect(writable_body, x);
  return Rcpp::NumericMatrix(x);
}

// Converts the arguments from the last to the first and runs the engine.
// The handles live in this frame, so they are released, in the reverse
// order of their creation, before any report is built; the generator scope
// is left after them.
void run(SEXP n_vars_, SEXP n_obs_, SEXP n_trees_, SEXP recompute_,
         SEXP features_, SEXP response_, SEXP left_child_, SEXP right_child_,
         SEXP node_kind_, SEXP split_point_, SEXP node_value_,
         SEXP split_var_, SEXP bag_counts_, SEXP category_counts_,
         SEXP oob_tree_counts_, SEXP contributions_) {
  Rcpp::RNGScope rng_scope;
  Rcpp::NumericMatrix contributions = as_output_matrix(contributions_);
  Rcpp::IntegerVector oob_tree_counts = as_vector<INTSXP>(oob_tree_counts_);
  Rcpp::IntegerVector category_counts = as_vector<INTSXP>(category_counts_);
  Rcpp::IntegerMatrix bag_counts = as_matrix<INTSXP>(bag_counts_);
  Rcpp::IntegerMatrix split_var = as_matrix<INTSXP>(split_var_);
  Rcpp::NumericMatrix node_value = as_matrix<REALSXP>(node_value_);
  Rcpp::NumericMatrix split_point = as_matrix<REALSXP>(split_point_);
  Rcpp::IntegerMatrix node_kind = as_matrix<INTSXP>(node_kind_);
  Rcpp::IntegerMatrix right_child = as_matrix<INTSXP>(right_child_);
  Rcpp::IntegerMatrix left_child = as_matrix<INTSXP>(left_child_);
  Rcpp::NumericVector response = as_vector<REALSXP>(response_);
  Rcpp::NumericMatrix features = as_matrix<REALSXP>(features_);
  const bool recompute_node_values = as_bool(recompute_);
  const int n_trees = as_int(n_trees_);
  const int n_obs = as_int(n_obs_);
  const int n_vars = as_int(n_vars_);

  recTree(n_vars, n_obs, n_trees, recompute_node_values, features, response,
          left_child, right_child, node_kind, split_point, node_value,
          split_var, bag_counts, category_counts, oob_tree_counts,
          contributions);
}

// Rcpp's not_a_matrix has a fixed text of its own; the report keeps its
// class and says "not a matrix".
SEXP not_a_matrix_condition(const Rcpp::not_a_matrix& e) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = shelter(get_last_call());
  SEXP cppstack = shelter(rcpp_get_stack_trace());
  SEXP classes = shelter(get_exception_classes(demangle(typeid(e).name())));
  SEXP condition =
      shelter(make_condition(kNotMatrix, call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

}  // namespace

extern "C" SEXP Kestrune_recTree(SEXP n_vars, SEXP n_obs, SEXP n_trees,
                                 SEXP recompute_node_values, SEXP features,
                                 SEXP response, SEXP left_child,
                                 SEXP right_child, SEXP node_kind,
                                 SEXP split_point, SEXP node_value,
                                 SEXP split_var, SEXP bag_counts,
                                 SEXP category_counts, SEXP oob_tree_counts,
                                 SEXP contributions) {
  enum { kDone, kInterrupted, kRError, kReport } outcome = kDone;
  SEXP report = R_NilValue;
  SEXP jump_token = R_NilValue;
  try {
    run(n_vars, n_obs, n_trees, recompute_node_values, features, response,
        left_child, right_child, node_kind, split_point, node_value,
        split_var, bag_counts, category_counts, oob_tree_counts,
        contributions);
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = kInterrupted;
  } catch (Rcpp::LongjumpException& e) {
    outcome = kRError;
    jump_token = e.token;
  } catch (Rcpp::not_a_matrix& e) {
    report = PROTECT(not_a_matrix_condition(e));
    outcome = kReport;
  } catch (std::exception& e) {
    report = PROTECT(exception_to_r_condition(e));
    outcome = kReport;
  } catch (...) {
    report = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    outcome = kReport;
  }

  // Every C++ object of the call is gone by now, so R's non-local exit
  // skips no destructor.
  switch (outcome) {
    case kInterrupted:
      Rf_onintr();
      return R_NilValue;
    case kRError:
      Rcpp::internal::resumeJump(jump_token);
      return R_NilValue;
    case kReport: {
      // Evaluated in the base environment, which holds base R's `stop`
      // itself, so the lookup ends there: a `stop` defined in the global
      // environment (which comes after it) cannot take its place.
      SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), report));
      Rf_eval(stop_call, R_BaseEnv);
      UNPROTECT(2);
      return R_NilValue;
    }
    case kDone:
      break;
  }
  return R_NilValue;
}

// glibc keeps the memory that a process frees for its later allocations,
// but returns it to the system only from the top of its heap: after a
// large preparation has freed its temporaries, the process stays as large
// as its peak, and the arrays of the call that follows come on top.
// malloc_trim() returns every free page. Returns whether it could (FALSE
// with another C library, which keeps its own policy).
extern "C" SEXP Kestrune_release_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
  return Rf_ScalarLogical(TRUE);
#else
  return Rf_ScalarLogical(FALSE);
#endif
}

// The content hash of any R object (see content_hash()) as 16 hexadecimal
// digits. Nothing here throws: the walk allocates no R memory.
extern "C" SEXP Kestrune_content_hash(SEXP x) {
  const unsigned long long h = content_hash(x);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", h);
  return Rf_mkString(digits);
}
