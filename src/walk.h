// The native forest and its walk on threads. A prepared forest's node
// tables are laid out once into compact trees (NativeForest), which every
// later call walks: the rows of a call are cut into disjoint ranges, each
// walked by one thread with its own scratch and, where they fit, its own
// row-major copies of its rows' cells. A row is walked by one thread only,
// tree after tree, root to leaf, so every cell gets the same additions in
// the same order as from recTree(): results are bit for bit the same for
// any number of threads.
//
// Plain C++: nothing here touches R. The tables are read through raw
// pointers that the caller vouches for (their sizes are in TableView); an
// error, on any thread, is held until every thread has stopped and then
// thrown on the calling thread.
#ifndef KESTRUNE_WALK_H
#define KESTRUNE_WALK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune {

typedef std::ptrdiff_t index_t;

// One node of a laid-out tree, 16 bytes. The two children of a split lie
// side by side: the left one (where the split test holds) at `first`, the
// right one at first + 1. Records come in depth-first order from the root
// (record 0), each split's pair of children placed when the split is. A
// node with two parents is laid out once; its second place holds an alias
// record (test -2) whose `first` is the node's record.
struct NodeRecord {
  double point;   // threshold, or category bit set held as a number; 0 else
  std::int32_t test;   // -1 leaf, -2 alias; else 2 * split variable + 1 if categorical
  std::int32_t first;  // record of the left child, or the aliased record; 0 at a leaf
};

// One laid-out tree.
struct LaidTree {
  std::vector<NodeRecord> nodes;
  std::vector<std::int32_t> source;  // source[i]: the table row of record i
};

// The node tables of a forest as the caller holds them: N x n_trees,
// column-major, 0-based links; category_counts[v] is 1 for a threshold
// variable, its level count else.
struct TableView {
  const int* left;       // row of the child for which the split test holds;
                         // read at split nodes only (-1 elsewhere)
  const int* right;      // row of the child for which it fails; likewise
  const int* kind;      // -3: split node; anything else is a leaf
  const double* point;
  const int* var;        // variable tested at a split node, 0 .. n_vars - 1;
                         // read at split nodes only (-1 elsewhere)
  index_t n_nodes;      // N, the rows of every table
  int n_trees;
  const int* category_counts;
  int n_vars;
};

// The laid-out trees, shared by every set of outputs built on them.
struct Structure {
  int n_vars;
  index_t n_nodes;  // rows of the tables the trees came from
  std::vector<LaidTree> trees;
};

// Per record of each tree, the increment its walk credits: value[node] -
// value[parent], the root's being value[root] - value[root], the very
// subtraction recTree() makes.
typedef std::vector<std::vector<double> > Increments;

// A forest ready to walk: its trees and the increments of each output.
struct NativeForest {
  std::shared_ptr<const Structure> structure;
  std::vector<Increments> outputs;
};

// Lays out every tree of `tables`, on up to `n_threads` threads, and puts
// into `increments` those of node values `values` on them, as
// increments_of() makes them. Throws std::out_of_range when a tree cannot
// be laid out: a split whose variable is not one of the n_vars, or whose
// children are not later rows of its tree.
std::shared_ptr<const Structure> lay_out_forest(const TableView& tables,
                                                const double* values,
                                                Increments* increments,
                                                int n_threads);

// The increments of node values `values` (N x n_trees, column-major) on the
// trees of `structure`, on up to `n_threads` threads; with `values` NULL,
// of each node's table row as its value, so that a row's credits in a tree
// add up to the table row of its leaf.
Increments increments_of(const Structure& structure, const double* values,
                         int n_threads);

// One walk: trees first_tree .. end_tree - 1 of output `output`, for rows
// 0 .. n_rows - 1. `features` and `contributions` are n_rows x n_vars,
// column-major; `bag` is NULL (every row is walked by every tree) or n_rows x
// n_trees, column-major (a row is walked by tree t where bag(r, t) is 0, or
// with `in_bag` where it is positive);
// `divisors`, when not NULL, divides row r of `contributions` by
// divisors[r] at the end. Contributions are added to in place.
struct WalkJob {
  const double* features;
  double* contributions;
  index_t n_rows;
  const int* bag;
  bool in_bag;
  const int* divisors;
  int first_tree;
  int end_tree;
  int output;
};

void walk_on_threads(const NativeForest& forest, const WalkJob& job,
                     int n_threads);

}  // namespace kestrune

#endif
