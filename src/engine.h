// Contribution engine: walks every tree of a fitted forest for its out-of-bag
// rows and credits each change in node value to the variable on which the
// parent node split.
//
// All indices are 0-based. Matrices are column-major, m(r, c) being element
// r + c * nrow(m). Every index the engine reads is checked against the array
// it indexes; a bad one raises Rcpp::index_out_of_bounds.
#ifndef KESTRUNE_ENGINE_H
#define KESTRUNE_ENGINE_H

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>

// The reference walks of the native interface. The library exports
// inbin(), follow_path() and recTree() (which the entry point
// Kestrune_recTree calls) with these signatures. The R layer walks a
// prepared forest's native forest (walk.h), recTree() only a forest that
// has none, and inbin() and follow_path() never: they are the plain walks
// that the native forest's results are held to, bit for bit. The tests
// call them through the installed library (test-engine-reference.R; the
// entry point's tests and the fuzz for recTree()).

// Whether the bit of `code` chosen by `position` is set: bit
// max(position, 1) - 1, counting from the least significant bit. Bits 31 and
// above, and every bit of a negative code, count as unset.
bool inbin(int code, int position);

// Walks tree `tree` from `node` down, for the first `n_oob` rows of
// `oob_rows` (out-of-bag rows) and, when recomputing node values, the first
// `n_inbag` draws of `inbag_rows` (in-bag draws, one entry per draw). Every
// node an out-of-bag row reaches credits (node value - parent value) to the
// row's entry in column `parent_split_var` of `contributions`.
void follow_path(bool recompute_node_values, int tree, int node,
                 double parent_value, int parent_split_var, int n_oob,
                 int n_inbag, Rcpp::IntegerVector oob_rows,
                 Rcpp::IntegerVector inbag_rows, Rcpp::NumericMatrix features,
                 Rcpp::NumericVector response, Rcpp::IntegerMatrix left_child,
                 Rcpp::IntegerMatrix right_child, Rcpp::IntegerMatrix node_kind,
                 Rcpp::NumericMatrix split_point, Rcpp::NumericMatrix node_value,
                 Rcpp::IntegerMatrix split_var,
                 Rcpp::IntegerVector category_counts,
                 Rcpp::NumericMatrix contributions);

// The whole forest: for each tree 0 .. n_trees - 1 in turn, sorts the rows
// into out-of-bag rows (bag count 0) and in-bag draws (count > 0, repeated
// count times, only when recomputing), works out the root value and walks
// the tree. Then divides row j of `contributions` by oob_tree_counts[j].
// `contributions` is added to and divided in place; nothing clears it.
void recTree(int n_vars, int n_obs, int n_trees, bool recompute_node_values,
             Rcpp::NumericMatrix features, Rcpp::NumericVector response,
             Rcpp::IntegerMatrix left_child, Rcpp::IntegerMatrix right_child,
             Rcpp::IntegerMatrix node_kind, Rcpp::NumericMatrix split_point,
             Rcpp::NumericMatrix node_value, Rcpp::IntegerMatrix split_var,
             Rcpp::IntegerMatrix bag_counts,
             Rcpp::IntegerVector category_counts,
             Rcpp::IntegerVector oob_tree_counts,
             Rcpp::NumericMatrix contributions);

// A 64-bit content hash, streamed: the same bytes give the same value
// however they are cut into calls of add(). The mixing is that of the
// xxHash64 family (four lanes of multiply-rotate rounds over 32-byte
// stripes, then an avalanche), read in the machine's byte order.
class ContentHash {
 public:
  explicit ContentHash(std::uint64_t seed = 0);
  void add(const void* data, std::size_t n);
  // A structural token (a type, a length, a marker) as 8 bytes.
  void add_word(std::uint64_t word);
  std::uint64_t digest() const;

 private:
  void stripe(const unsigned char* p);
  std::uint64_t lane_[4];
  unsigned char buffer_[32];
  std::size_t buffered_;
  std::uint64_t total_;
  std::uint64_t seed_;
};

// The content hash of an R object: the raw bytes of atomic vectors (read
// without expanding a compact ALTREP vector), the bytes of every string,
// the elements of lists and pairlists, symbols by name, closures by their
// formals and body expression, and every attribute. Environments count by
// what they are (global, base, empty, a namespace or package by its name,
// any other as one token), not by what they hold, since they change as
// their owners' code runs. Two objects that identical() tells apart bit for
// bit (-0 and 0, NA and NaN) hash apart but for collisions. Allocates no R
// memory and raises nothing but what an ALTREP class raises.
std::uint64_t content_hash(SEXP x);

#endif
