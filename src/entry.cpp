// The R-callable entry points: the engine's, which converts the sixteen R
// arguments, runs the engine inside R's random-number-generator scope, and
// reports every failure to R as an R error; one that hands the memory the C
// allocator holds free back to the system; the content hash of an R
// object; and those of the native forest walked on threads (walk.h), which
// check their R arguments before any C++ object exists and raise a failure
// of the C++ part after it is gone.
#include "engine.h"
#include "walk.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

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

// The native forest (see walk.h): built from a prepared forest's checked
// tables, kept by R as an external pointer, walked on threads. The
// pointer's protected value holds the R objects it was built from (see
// native_sources()), so that R can tell whether the tables it gives are
// those: they stay alive with it, so no other object can take their
// address, and a change to one, shared with the pointer, makes a copy.
namespace {

const char* const kNativeTag = "kestrune_native_forest";
enum { kNativeTables = 6 };  // five node tables, then category_counts

void finalize_native(SEXP ptr) {
  delete static_cast<kestrune::NativeForest*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

// The native forest behind `ptr`, or NULL when it is none or gone (a
// pointer read back from a file is nil).
kestrune::NativeForest* native_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP ||
      R_ExternalPtrTag(ptr) != Rf_install(kNativeTag)) {
    return NULL;
  }
  return static_cast<kestrune::NativeForest*>(R_ExternalPtrAddr(ptr));
}

// Refuses, with an R error, anything but a matrix of storage `type` and
// shape n x m (n, m < 0: any); its shape goes to *n and *m. Called before
// any C++ object of the call exists, so the error skips no destructor.
void check_matrix(SEXP x, SEXPTYPE type, const char* what, R_xlen_t* n,
                  R_xlen_t* m) {
  if (TYPEOF(x) != static_cast<int>(type) || !Rf_isMatrix(x)) {
    Rf_error("`%s` must be a %s matrix", what,
             type == REALSXP ? "double" : "integer");
  }
  const R_xlen_t rows = Rf_nrows(x);
  const R_xlen_t cols = Rf_ncols(x);
  if ((*n >= 0 && rows != *n) || (*m >= 0 && cols != *m)) {
    Rf_error("`%s` has the wrong shape", what);
  }
  *n = rows;
  *m = cols;
}

// `tables`: list(left_child, right_child, node_kind, split_point,
// split_var), all N x n_trees; `category_counts`, one per variable.
kestrune::TableView table_view(SEXP tables, SEXP category_counts) {
  if (TYPEOF(tables) != VECSXP || Rf_xlength(tables) != 5) {
    Rf_error("`tables` must be a list of the five node tables");
  }
  const char* names[] = {"left_child", "right_child", "node_kind",
                         "split_point", "split_var"};
  R_xlen_t n = -1;
  R_xlen_t m = -1;
  for (int k = 0; k < 5; ++k) {
    check_matrix(VECTOR_ELT(tables, k), k == 3 ? REALSXP : INTSXP, names[k],
                 &n, &m);
  }
  if (m > INT_MAX || n > INT_MAX) Rf_error("the node tables are too large");
  if (TYPEOF(category_counts) != INTSXP ||
      Rf_xlength(category_counts) >= (1 << 29)) {
    Rf_error("`category_counts` must be an integer vector");
  }
  kestrune::TableView view = {
      INTEGER(VECTOR_ELT(tables, 0)), INTEGER(VECTOR_ELT(tables, 1)),
      INTEGER(VECTOR_ELT(tables, 2)), REAL(VECTOR_ELT(tables, 3)),
      INTEGER(VECTOR_ELT(tables, 4)), n, static_cast<int>(m),
      INTEGER(category_counts), static_cast<int>(Rf_xlength(category_counts))};
  return view;
}

// Refuses anything but a list of N x n_trees double matrices, the node
// values of each output.
void check_values(SEXP values, R_xlen_t n, R_xlen_t m) {
  if (TYPEOF(values) != VECSXP || Rf_xlength(values) < 1) {
    Rf_error("`values` must be a list of node-value tables");
  }
  for (R_xlen_t k = 0; k < Rf_xlength(values); ++k) {
    R_xlen_t rows = n;
    R_xlen_t cols = m;
    check_matrix(VECTOR_ELT(values, k), REALSXP, "values", &rows, &cols);
  }
}

int thread_count(SEXP n_threads) {
  if (TYPEOF(n_threads) != INTSXP || Rf_xlength(n_threads) != 1 ||
      INTEGER(n_threads)[0] < 1) {
    Rf_error("`num_threads` must be one positive integer");
  }
  return INTEGER(n_threads)[0];
}

// The message of a failure inside the C++ part of a call, kept in a plain
// buffer so that raising it afterwards leaves nothing to destroy.
struct Failure {
  char text[512];
  bool failed;
  Failure() : failed(false) { text[0] = '\0'; }
  void hold(const char* what) {
    std::snprintf(text, sizeof text, "%s", what);
    failed = true;
  }
  void raise() const {
    if (failed) Rf_error("%s", text);
  }
};

// The protected value of a new native forest: its sources, then the value
// tables of its outputs.
SEXP native_sources(SEXP tables, SEXP category_counts, SEXP values) {
  const R_xlen_t n_values = Rf_xlength(values);
  SEXP sources = PROTECT(Rf_allocVector(VECSXP, kNativeTables + n_values));
  for (int k = 0; k < 5; ++k) {
    SET_VECTOR_ELT(sources, k, VECTOR_ELT(tables, k));
  }
  SET_VECTOR_ELT(sources, 5, category_counts);
  for (R_xlen_t k = 0; k < n_values; ++k) {
    SET_VECTOR_ELT(sources, kNativeTables + k,
                   VECTOR_ELT(values, k));
  }
  UNPROTECT(1);
  return sources;
}

// Whether source `k` of a native forest is the very object `x`.
bool is_source(SEXP sources, R_xlen_t k, SEXP x) {
  return VECTOR_ELT(sources, k) == x;
}

// Builds (on the trees of `base`, or on trees laid out from `view`) the
// outputs of `values` (checked) into the external pointer `ptr`, which
// takes the forest. Every C++ object lives and dies in here.
void fill_native(SEXP ptr, const kestrune::TableView* view,
                 const kestrune::NativeForest* base, SEXP values,
                 int n_threads, Failure* failure) {
  try {
    std::unique_ptr<kestrune::NativeForest> forest(
        new kestrune::NativeForest());
    // A new layout brings the increments of the first output (the nodes'
    // table rows without `values`).
    R_xlen_t k = 0;
    if (base != NULL) {
      forest->structure = base->structure;
    } else {
      forest->outputs.resize(1);
      forest->structure = kestrune::lay_out_forest(
          *view, Rf_isNull(values) ? NULL : REAL(VECTOR_ELT(values, 0)),
          &forest->outputs[0], n_threads);
      k = 1;
    }
    for (; k < Rf_xlength(values); ++k) {
      forest->outputs.push_back(kestrune::increments_of(
          *forest->structure, REAL(VECTOR_ELT(values, k)), n_threads));
    }
    R_SetExternalPtrAddr(ptr, forest.release());
  } catch (std::exception& e) {
    failure->hold(e.what());
  } catch (...) {
    failure->hold("c++ exception (unknown reason)");
  }
}

}  // namespace

// A new native forest of the node tables `tables` (list(left_child,
// right_child, node_kind, split_point, split_var)), `category_counts` and
// the node values of each output (`values`, a list; NULL for one output
// whose values are the nodes' table rows), built on `num_threads` threads.
// An error found on any thread is raised once all have stopped.
extern "C" SEXP Kestrune_native_forest(SEXP tables, SEXP category_counts,
                                       SEXP values, SEXP num_threads) {
  const kestrune::TableView view = table_view(tables, category_counts);
  if (!Rf_isNull(values)) check_values(values, view.n_nodes, view.n_trees);
  const int n_threads = thread_count(num_threads);
  SEXP sources = PROTECT(native_sources(tables, category_counts, values));
  SEXP ptr = PROTECT(R_MakeExternalPtr(NULL, Rf_install(kNativeTag), sources));
  R_RegisterCFinalizerEx(ptr, finalize_native, TRUE);
  Failure failure;
  fill_native(ptr, &view, NULL, values, n_threads, &failure);
  UNPROTECT(2);
  failure.raise();
  return ptr;
}

// A native forest on the trees of `native` with the outputs of `values`
// (tables of the same shape), for node values made after the forest was
// built; its trees are shared, not laid out again.
extern "C" SEXP Kestrune_native_outputs(SEXP native, SEXP values,
                                        SEXP num_threads) {
  kestrune::NativeForest* forest = native_of(native);
  if (forest == NULL) Rf_error("`native` is not a live native forest");
  SEXP old = R_ExternalPtrProtected(native);
  const int n_threads = thread_count(num_threads);
  const kestrune::Structure& structure = *forest->structure;
  check_values(values, structure.n_nodes,
               static_cast<R_xlen_t>(structure.trees.size()));
  const R_xlen_t n_values = Rf_xlength(values);
  SEXP sources = PROTECT(Rf_allocVector(VECSXP, kNativeTables + n_values));
  for (int k = 0; k < kNativeTables; ++k) {
    SET_VECTOR_ELT(sources, k, VECTOR_ELT(old, k));
  }
  for (R_xlen_t k = 0; k < n_values; ++k) {
    SET_VECTOR_ELT(sources, kNativeTables + k,
                   VECTOR_ELT(values, k));
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(NULL, Rf_install(kNativeTag), sources));
  R_RegisterCFinalizerEx(ptr, finalize_native, TRUE);
  Failure failure;
  fill_native(ptr, NULL, forest, values, n_threads, &failure);
  UNPROTECT(2);
  failure.raise();
  return ptr;
}

// Whether `native` is a live native forest built from the very objects
// `tables` (as for Kestrune_native_forest()) and `category_counts`: NULL if
// not; else, for each table of `values`, the 0-based output built from that
// very table, -1 for one it was not built from.
extern "C" SEXP Kestrune_native_match(SEXP native, SEXP tables,
                                      SEXP category_counts, SEXP values) {
  if (native_of(native) == NULL || TYPEOF(tables) != VECSXP ||
      Rf_xlength(tables) != 5 || TYPEOF(values) != VECSXP) {
    return R_NilValue;
  }
  SEXP sources = R_ExternalPtrProtected(native);
  for (int k = 0; k < 5; ++k) {
    if (!is_source(sources, k, VECTOR_ELT(tables, k))) return R_NilValue;
  }
  if (!is_source(sources, 5, category_counts)) return R_NilValue;
  const R_xlen_t n_outputs = Rf_xlength(sources) - kNativeTables;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, Rf_xlength(values)));
  for (R_xlen_t k = 0; k < Rf_xlength(values); ++k) {
    INTEGER(out)[k] = -1;
    for (R_xlen_t j = 0; j < n_outputs; ++j) {
      if (is_source(sources, kNativeTables + j, VECTOR_ELT(values, k))) {
        INTEGER(out)[k] = static_cast<int>(j);
        break;
      }
    }
  }
  UNPROTECT(1);
  return out;
}

// One walk of a native forest on threads: output `output` (0-based) of
// trees first_tree .. end_tree - 1 (0-based, end excluded), for the rows of
// `features` (rows x the forest's variables), added into `contributions`
// (a double matrix of the same shape) in place; `bag` is NULL (every row in
// every tree) or rows x trees bag counts (0: walked, or with `in_bag` TRUE
// positive: walked); `divisors` NULL or
// one count per row, which divides the row at the end. Returns NULL.
extern "C" SEXP Kestrune_walk(SEXP native, SEXP output, SEXP first_tree,
                              SEXP end_tree, SEXP features, SEXP bag,
                              SEXP in_bag, SEXP divisors, SEXP contributions,
                              SEXP num_threads) {
  const kestrune::NativeForest* forest = native_of(native);
  if (forest == NULL) Rf_error("`native` is not a live native forest");
  const int n_trees = static_cast<int>(forest->structure->trees.size());
  R_xlen_t n_rows = -1;
  R_xlen_t n_vars = forest->structure->n_vars;
  check_matrix(features, REALSXP, "features", &n_rows, &n_vars);
  check_matrix(contributions, REALSXP, "contributions", &n_rows, &n_vars);
  if (n_rows > INT_MAX) Rf_error("`features` has too many rows");
  if (TYPEOF(output) != INTSXP || Rf_xlength(output) != 1 ||
      INTEGER(output)[0] < 0 ||
      INTEGER(output)[0] >= static_cast<int>(forest->outputs.size())) {
    Rf_error("`output` is not an output of the native forest");
  }
  if (TYPEOF(first_tree) != INTSXP || TYPEOF(end_tree) != INTSXP ||
      Rf_xlength(first_tree) != 1 || Rf_xlength(end_tree) != 1 ||
      INTEGER(first_tree)[0] < 0 || INTEGER(end_tree)[0] > n_trees ||
      INTEGER(first_tree)[0] > INTEGER(end_tree)[0]) {
    Rf_error("`first_tree` and `end_tree` are not a range of the trees");
  }
  if (!Rf_isNull(bag)) {
    R_xlen_t cols = n_trees;
    check_matrix(bag, INTSXP, "bag", &n_rows, &cols);
  }
  if (!Rf_isNull(divisors) &&
      (TYPEOF(divisors) != INTSXP || Rf_xlength(divisors) != n_rows)) {
    Rf_error("`divisors` must be one integer per row");
  }
  if (n_vars < 1 && n_rows > 0 &&
      INTEGER(end_tree)[0] > INTEGER(first_tree)[0]) {
    Rf_error("index out of bounds");
  }
  if (TYPEOF(in_bag) != LGLSXP || Rf_xlength(in_bag) != 1 ||
      LOGICAL(in_bag)[0] == NA_LOGICAL) {
    Rf_error("`in_bag` must be TRUE or FALSE");
  }
  const int n_threads = thread_count(num_threads);
  // Asked for before the threads start: an ALTREP matrix gets a writable
  // payload of its own here.
  double* cells = REAL(contributions);
  const kestrune::WalkJob job = {
      REAL(features), cells, n_rows,
      Rf_isNull(bag) ? NULL : INTEGER(bag), LOGICAL(in_bag)[0] != 0,
      Rf_isNull(divisors) ? NULL : INTEGER(divisors),
      INTEGER(first_tree)[0], INTEGER(end_tree)[0], INTEGER(output)[0]};
  Failure failure;
  try {
    kestrune::walk_on_threads(*forest, job, n_threads);
  } catch (std::exception& e) {
    failure.hold(e.what());
  } catch (...) {
    failure.hold("c++ exception (unknown reason)");
  }
  failure.raise();
  return R_NilValue;
}

// The hardware threads of this machine, as the C++ library tells them (0
// when it cannot).
extern "C" SEXP Kestrune_cores() {
  return Rf_ScalarInteger(static_cast<int>(std::thread::hardware_concurrency()));
}
