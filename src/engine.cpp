// Contribution engine.
//
// The walk of a tree is depth first, a node before its children and the
// left subtree before the right one, so every cell of `contributions`
// receives its additions in the same order as a plain recursive walk would
// give them. Instead of new row lists per node and one C stack frame per
// level, each call owns one set of scratch lists: the rows that reach a node
// are a contiguous run of a list, which the node's split divides stably in
// place (left-goers first, in their old order), and the nodes still to visit
// sit on an explicit stack. Paths of any depth therefore work.
//
// Rows do not interact: a cell's additions are those of its own row's path,
// root first, tree after tree. So a tree whose nodes need no test at each
// visit (stored node values, every node in bounds, children after their
// parents) is walked faster in another order that keeps each row's own:
// from one record per node, laid out once per call; by runs of rows near
// the root and row by row, several rows side by side, below; on row-major
// copies of the rows' cells, which go back to the matrix before anything
// else reads it. The other trees, and recompute mode, take the walk above.
#include "engine.h"
#include "split.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

bool inbin(int code, int position) {
  return kestrune::bit_is_set(code, position);
}

namespace {

// Element offsets are formed in R's own 64-bit index type.
typedef R_xlen_t index_t;

[[noreturn]] void out_of_bounds() {
  throw Rcpp::index_out_of_bounds("index out of bounds");
}

inline bool within(index_t i, index_t n) { return i >= 0 && i < n; }

using kestrune::categorical_goes_left;
using kestrune::truncate_to_int;

// One node-by-tree table: column t describes tree t, row n its node n.
template <typename T>
struct Table {
  const T* data;
  index_t nrow;
  index_t ncol;

  bool has(int node, int tree) const {
    return within(node, nrow) && within(tree, ncol);
  }
  T get(int node, int tree) const { return data[node + tree * nrow]; }
  T at(int node, int tree) const {
    if (!has(node, tree)) out_of_bounds();
    return get(node, tree);
  }
};

// The rows and columns of a matrix that its storage really holds. R makes
// no matrix whose dimensions promise more elements than it has, but a
// damaged serialized object can be one; only whole columns that exist, and
// no columns at all under a dimension below 1, are indexed.
struct Extent {
  index_t nrow;
  index_t ncol;
};

template <typename Handle>
Extent extent_of(const Handle& m) {
  Extent e = {m.nrow(), m.ncol()};
  if (e.nrow <= 0 || e.ncol <= 0) {
    e.nrow = std::max<index_t>(e.nrow, 0);
    e.ncol = 0;
  } else {
    e.ncol = std::min<index_t>(e.ncol, m.size() / e.nrow);
  }
  return e;
}

template <typename T, typename Handle>
Table<T> table_of(Handle& m) {
  const Extent e = extent_of(m);
  Table<T> table = {m.begin(), e.nrow, e.ncol};
  return table;
}

// Raw views of the forest arrays, taken once per call.
struct Forest {
  bool recompute;            // node values from in-bag responses, not node_value
  const double* features;    // features(i, v): variable v of observation i
  index_t features_nrow;
  index_t features_ncol;
  const double* response;    // response[i]: read only when recomputing
  index_t response_len;
  Table<int> left_child;     // child for which the split test holds
  Table<int> right_child;    // child for which it fails
  Table<int> node_kind;      // -3: split node; anything else ends the walk
  Table<double> split_point; // threshold, or category bit set held as a number
  Table<double> node_value;  // node prediction, read only when not recomputing
  Table<int> split_var;      // variable tested at a split node
  const int* category_counts;  // 1: threshold variable; else categorical
  index_t category_len;
  double* contributions;     // contributions(i, v), added to in place
  index_t contributions_nrow;
  index_t contributions_ncol;
};

Forest forest_of(bool recompute, Rcpp::NumericMatrix& features,
                 Rcpp::NumericVector& response,
                 Rcpp::IntegerMatrix& left_child,
                 Rcpp::IntegerMatrix& right_child,
                 Rcpp::IntegerMatrix& node_kind,
                 Rcpp::NumericMatrix& split_point,
                 Rcpp::NumericMatrix& node_value,
                 Rcpp::IntegerMatrix& split_var,
                 Rcpp::IntegerVector& category_counts,
                 Rcpp::NumericMatrix& contributions) {
  Forest f;
  f.recompute = recompute;
  f.features = features.begin();
  const Extent features_extent = extent_of(features);
  f.features_nrow = features_extent.nrow;
  f.features_ncol = features_extent.ncol;
  f.response = response.begin();
  f.response_len = response.size();
  f.left_child = table_of<int>(left_child);
  f.right_child = table_of<int>(right_child);
  f.node_kind = table_of<int>(node_kind);
  f.split_point = table_of<double>(split_point);
  f.node_value = table_of<double>(node_value);
  f.split_var = table_of<int>(split_var);
  f.category_counts = category_counts.begin();
  f.category_len = category_counts.size();
  f.contributions = contributions.begin();
  const Extent contributions_extent = extent_of(contributions);
  f.contributions_nrow = contributions_extent.nrow;
  f.contributions_ncol = contributions_extent.ncol;
  return f;
}

// One node of the tree being walked, gathered from the six node tables so
// that a visit reads one place instead of six.
struct NodeInfo {
  double value;  // node_value; unused when recomputing
  double point;  // split_point
  int kind;      // node_kind
  int var;       // split_var
  int left;      // left_child
  int right;     // right_child
};

// A node waiting to be visited, with the runs of rows that reach it.
struct Pending {
  int parent;            // node whose child this is; -1 for the start node
  int node;              // the start node itself (when parent is -1)
  bool right;            // which child of `parent`
  int depth;             // number of nodes above it on its path
  int parent_split_var;  // column credited with this node's increment
  double parent_value;
  int oob_begin;         // out-of-bag rows: oob[oob_begin, oob_begin + n_oob)
  int n_oob;
  int inbag_begin;       // in-bag draws: inbag[inbag_begin, ... + n_inbag)
  int n_inbag;
};

// One node of a tree laid out for the walk of whole rows (see
// lay_out_tree()), in the order of the tables.
struct LaidOut {
  double value;  // node_value
  double point;  // split_point; unused at a leaf
  int test;      // -1: leaf; else 2 * split variable + 1 if categorical
  int left;      // left_child, a later node; unused at a leaf
  int right;     // right_child, a later node; unused at a leaf
};

// A run of rows waiting at a split node of the laid-out tree:
// oob[begin, begin + count).
struct Run {
  int node;
  int begin;
  int count;
};

// Working storage of one call, reused by every tree.
struct Scratch {
  std::vector<int> oob;    // out-of-bag rows of the current tree
  std::vector<int> inbag;  // in-bag draws of the current tree
  std::vector<int> spill;  // right-goers while a run is divided
  std::vector<Pending> pending;
  std::vector<int> path;   // nodes above the node being visited
  std::vector<unsigned char> on_path;  // on_path[n]: node n is on `path`
  std::vector<NodeInfo> nodes;  // nodes[0, n_cached) of the current tree
  int n_cached;                 // 0 when the tree is read from the tables
  std::vector<LaidOut> laid_out;  // the tree lay_out_tree() last took
  std::vector<Run> runs;

  Scratch(index_t n_oob, index_t n_inbag, index_t n_nodes)
      : oob(n_oob), inbag(n_inbag), spill(std::max(n_oob, n_inbag)),
        on_path(n_nodes), n_cached(0) {}
};

// Divides rows[0, count) stably by the split test on `column`: the rows that
// go left end up first, in their old order, then those that go right.
// Returns how many go left. Each row is written both to its place on the
// left and to the spill list, and only the matching count moves on, so the
// loop has no branch on the test. With `Checked`, every row is tested
// against the rows of `column`; with `Credit`, each row also gets
// `increment` added to its entry of `credited` on the way.
template <bool Checked, bool Credit>
int divide_rows(int* rows, int count, int* spill, const double* column,
                index_t nrow, bool categorical, double threshold, int code,
                double* credited, double increment) {
  int n_left = 0;
  int n_right = 0;
  if (categorical) {
    for (int k = 0; k < count; ++k) {
      const int r = rows[k];
      if (Checked && !within(r, nrow)) out_of_bounds();
      if (Credit) credited[r] = credited[r] + increment;
      const int left = categorical_goes_left(code, column[r]);
      rows[n_left] = r;
      spill[n_right] = r;
      n_left += left;
      n_right += 1 - left;
    }
  } else {
    for (int k = 0; k < count; ++k) {
      const int r = rows[k];
      if (Checked && !within(r, nrow)) out_of_bounds();
      if (Credit) credited[r] = credited[r] + increment;
      const int left = column[r] <= threshold;
      rows[n_left] = r;
      spill[n_right] = r;
      n_left += left;
      n_right += 1 - left;
    }
  }
  std::copy(spill, spill + n_right, rows + n_left);
  return n_left;
}

// What a visited node does with its rows.
enum NodeRole { kLeaf, kSplit, kBadIndex };

struct Split {
  int var;                // variable tested, a column of `features`
  double point;           // threshold, or category bit set
  int code;               // the bit set truncated to an int
  bool categorical;
  const double* column;   // features(., var)
};

// Looks up node `node` of tree `tree` without touching any row: whether it
// ends the walk or splits, and how. kBadIndex when one of the lookups falls
// outside its array.
NodeRole find_split(const Forest& f, const Scratch& s, int node, int tree,
                    Split* split) {
  int var;
  double point;
  if (within(node, s.n_cached)) {
    const NodeInfo& info = s.nodes[node];
    if (info.kind != -3) return kLeaf;
    var = info.var;
    point = info.point;
  } else {
    if (!f.node_kind.has(node, tree)) return kBadIndex;
    if (f.node_kind.get(node, tree) != -3) return kLeaf;
    if (!f.split_var.has(node, tree) || !f.split_point.has(node, tree)) {
      return kBadIndex;
    }
    var = f.split_var.get(node, tree);
    point = f.split_point.get(node, tree);
  }
  if (!within(var, f.category_len) || !within(var, f.features_ncol)) {
    return kBadIndex;
  }
  split->var = var;
  split->point = point;
  split->code = truncate_to_int(split->point);
  split->categorical = f.category_counts[var] != 1;
  split->column = f.features + var * f.features_nrow;
  return kSplit;
}

// Whether the n doubles at `a` and the m doubles at `b` share memory.
bool overlaps(const double* a, index_t n, const double* b, index_t m) {
  return n > 0 && m > 0 && a < b + m && b < a + n;
}

// Whether the contributions share memory with the split points or, when
// they are read, the node values.
bool shares_tables(const Forest& f) {
  const index_t written = f.contributions_nrow * f.contributions_ncol;
  return overlaps(f.contributions, written, f.split_point.data,
                  f.split_point.nrow * f.split_point.ncol) ||
         (!f.recompute &&
          overlaps(f.contributions, written, f.node_value.data,
                   f.node_value.nrow * f.node_value.ncol));
}

// The nodes of tree `tree` that every node table holds (those the walk
// reads: node values only when they are stored); 0 when a table lacks the
// tree, or when the call's contributions share memory with the split points
// or node values, since the walk must then read those as they are at each
// visit.
index_t cacheable_nodes(const Forest& f, int tree) {
  const Table<int>* ints[] = {&f.left_child, &f.right_child, &f.node_kind,
                              &f.split_var};
  index_t n = f.split_point.nrow;
  bool fits = within(tree, f.split_point.ncol);
  for (int k = 0; k < 4; ++k) {
    n = std::min(n, ints[k]->nrow);
    fits = fits && within(tree, ints[k]->ncol);
  }
  if (!f.recompute) {
    n = std::min(n, f.node_value.nrow);
    fits = fits && within(tree, f.node_value.ncol);
  }
  return fits && !shares_tables(f) ? std::max<index_t>(n, 0) : 0;
}

// The column of tree `tree` in each node table, for a tree that every
// table holds (see cacheable_nodes()); `value` is NULL when recomputing.
struct TreeColumns {
  const int* left;
  const int* right;
  const int* kind;
  const int* var;
  const double* point;
  const double* value;
};

TreeColumns columns_of(const Forest& f, int tree) {
  const TreeColumns c = {
      f.left_child.data + tree * f.left_child.nrow,
      f.right_child.data + tree * f.right_child.nrow,
      f.node_kind.data + tree * f.node_kind.nrow,
      f.split_var.data + tree * f.split_var.nrow,
      f.split_point.data + tree * f.split_point.nrow,
      f.recompute ? NULL : f.node_value.data + tree * f.node_value.nrow};
  return c;
}

// Gathers nodes 0 .. n - 1 of tree `tree` into s.nodes.
void gather_tree(const Forest& f, int tree, index_t n, Scratch& s) {
  s.nodes.resize(n);
  const TreeColumns c = columns_of(f, tree);
  for (index_t i = 0; i < n; ++i) {
    NodeInfo& info = s.nodes[i];
    info.value = c.value != NULL ? c.value[i] : 0.0;
    info.point = c.point[i];
    info.kind = c.kind[i];
    info.var = c.var[i];
    info.left = c.left[i];
    info.right = c.right[i];
  }
  s.n_cached = static_cast<int>(n);
}

// Gathers the nodes of tree `tree` that every node table holds into
// s.nodes, when that pays: when the tree's rows are many against its nodes.
// Nodes past the shortest table, and trees past a table's columns, are read
// from the tables themselves, with their bounds tests; so are all the trees
// of a call whose contributions share memory with the tables.
void cache_tree(const Forest& f, int tree, int n_rows, Scratch& s) {
  s.n_cached = 0;
  const index_t n = cacheable_nodes(f, tree);
  if (n < 1 || 4 * static_cast<index_t>(n_rows) < n) return;
  gather_tree(f, tree, n, s);
}

// Lays tree `tree` out in s.laid_out (see LaidOut) and returns true, when the
// walk of whole rows may take it from there: when every node of the tables
// passes every bounds test a walk of the tables could make at it (node kind
// and value; at a split node its variable, against category_counts,
// `features` and `contributions`, and its split point) and every split's
// children are later nodes of the tables, so that every path ends.
// Otherwise it returns false and the tree is walked from the tables, which
// fails where and as it always did. The caller checks what holds for the
// whole call: stored node values, contributions that share no memory with
// the tables, rows inside every array, and at least one column of
// contributions for the root's credit.
bool lay_out_tree(const Forest& f, int tree, Scratch& s) {
  const index_t n = cacheable_nodes(f, tree);
  if (n < 1 || n > INT_MAX) return false;
  s.laid_out.resize(n);
  const TreeColumns c = columns_of(f, tree);
  for (index_t i = 0; i < n; ++i) {
    LaidOut& p = s.laid_out[i];
    p.value = c.value[i];
    p.test = -1;
    if (c.kind[i] != -3) continue;
    const int v = c.var[i];
    if (!within(v, f.category_len) || !within(v, f.features_ncol) ||
        !within(v, f.contributions_ncol) || v > INT_MAX / 2 - 1 ||
        c.left[i] <= i || c.left[i] >= n || c.right[i] <= i ||
        c.right[i] >= n) {
      return false;
    }
    p.point = c.point[i];
    p.test = 2 * v + (f.category_counts[v] != 1 ? 1 : 0);
    p.left = c.left[i];
    p.right = c.right[i];
  }
  return true;
}

// Whether a row whose value is x goes to the left child at split `p`.
inline bool goes_left(const LaidOut& p, double x) {
  return kestrune::split_goes_left(p.test, p.point, x);
}

using kestrune::Cells;

// Walks the rows rows[0, count) from split record `start` to their leaves,
// crediting each child's increment to the row's entry in the column of its
// parent's variable. The rows go down side by side, several at a time, one
// step each in turn, so that the memory reads of one row's path overlap
// with those of the others; each row's own additions keep their order.
void descend(const Cells& m, const LaidOut* nodes, int start, const int* rows,
             int count) {
  enum { kLanes = 8 };
  int node[kLanes];
  index_t row[kLanes];
  int next = 0;
  int active = 0;
  while (active < kLanes && next < count) {
    node[active] = start;
    row[active] = rows[next++];
    ++active;
  }
  while (active > 0) {
    for (int k = 0; k < active;) {
      const LaidOut& p = nodes[node[k]];
      const index_t var = p.test >> 1;
      const index_t r = row[k];
      const bool left = goes_left(p, m.x[r * m.x_row + var * m.x_col]);
      const int child = left ? p.left : p.right;
      double* cell = m.c + r * m.c_row + var * m.c_col;
      *cell = *cell + (nodes[child].value - p.value);
      if (nodes[child].test >= 0) {
        node[k] = child;
        ++k;
      } else if (next < count) {
        node[k] = start;
        row[k] = rows[next++];
        ++k;
      } else {
        --active;
        node[k] = node[active];
        row[k] = row[active];
      }
    }
  }
}

// Below this many rows, a run of rows at a split node is walked row by row
// to the leaves rather than divided between the children.
const int kRowByRow = 16;

// A tree is laid out when kLayOutRatio times its out-of-bag rows are at
// least its node rows, and it has at least kLaidOutNodes node rows: the
// walk of a laid-out tree wins where its nodes' records outgrow a core's
// own cache, and loses to the walk of the tables' gathered nodes on
// smaller trees (bench/RESULTS-parallel.md).
const index_t kLayOutRatio = 64;
const index_t kLaidOutNodes = 16384;

// The most doubles of row-major copies of a call's cells (32 MiB).
const double kMostCopied = 4194304.0;

// Walks the tree laid out in s.laid_out for the rows s.oob[0, n_oob), whose
// cells `m` holds. Every row gets the same additions, in the same order,
// as from walk_tree(): each node on its path credits its increment, from
// the root down. Large runs of rows are divided at each split, as
// walk_tree() does; small ones go row by row.
void walk_laid_out(const Cells& m, Scratch& s, int n_oob) {
  const LaidOut* nodes = s.laid_out.data();
  int* oob = s.oob.data();
  for (int k = 0; k < n_oob; ++k) {
    double* cell = m.c + oob[k] * m.c_row;
    *cell = *cell + (nodes[0].value - nodes[0].value);
  }
  if (nodes[0].test < 0) return;
  s.runs.clear();
  const Run start = {0, 0, n_oob};
  s.runs.push_back(start);
  while (!s.runs.empty()) {
    const Run at = s.runs.back();
    s.runs.pop_back();
    const LaidOut& p = nodes[at.node];
    int* rows = oob + at.begin;
    if (at.count < kRowByRow) {
      descend(m, nodes, at.node, rows, at.count);
      continue;
    }
    const index_t var = p.test >> 1;
    const double* column = m.x + var * m.x_col;
    double* credited = m.c + var * m.c_col;
    const int left_node = p.left;
    const double left_increment = nodes[left_node].value - p.value;
    const double right_increment = nodes[p.right].value - p.value;
    int* spill = s.spill.data();
    int n_left = 0;
    int n_right = 0;
    for (int k = 0; k < at.count; ++k) {
      const int r = rows[k];
      const int left = goes_left(p, column[r * m.x_row]);
      double* cell = credited + r * m.c_row;
      *cell = *cell + (left ? left_increment : right_increment);
      rows[n_left] = r;
      spill[n_right] = r;
      n_left += left;
      n_right += 1 - left;
    }
    std::copy(spill, spill + n_right, rows + n_left);
    if (n_right > 0 && nodes[p.right].test >= 0) {
      const Run right = {p.right, at.begin + n_left, n_right};
      s.runs.push_back(right);
    }
    if (n_left > 0 && nodes[left_node].test >= 0) {
      const Run left = {left_node, at.begin, n_left};
      s.runs.push_back(left);
    }
  }
}

// Row-major copies of the first n_rows rows of `features` and
// `contributions`, so that a row's cells lie side by side while laid-out
// trees walk it. The contributions go back to their matrix (flush()) before
// anything else reads or changes it: before a tree walked from the tables,
// at the end of the walks, and, from the destructor, when a walk fails and
// the call unwinds. The copy starts from the
// matrix's own values and gets the same additions in the same order, so
// what goes back is what the matrix would hold.
struct RowMajor {
  std::vector<double> x;
  std::vector<double> c;
  index_t n_rows;
  bool live;  // c holds the contributions; the matrix is behind
  const Forest* f;

  RowMajor(const Forest& forest, index_t rows)
      : n_rows(rows), live(false), f(&forest) {}
  ~RowMajor() { flush(); }

  Cells cells() {
    if (!live) load();
    const Cells m = {x.data(), f->features_ncol, 1,
                     c.data(), f->contributions_ncol, 1};
    return m;
  }
  void load() {
    if (x.empty()) {
      x.resize(n_rows * f->features_ncol);
      for (index_t v = 0; v < f->features_ncol; ++v) {
        const double* from = f->features + v * f->features_nrow;
        for (index_t r = 0; r < n_rows; ++r) {
          x[r * f->features_ncol + v] = from[r];
        }
      }
      c.resize(n_rows * f->contributions_ncol);
    }
    for (index_t v = 0; v < f->contributions_ncol; ++v) {
      const double* from = f->contributions + v * f->contributions_nrow;
      for (index_t r = 0; r < n_rows; ++r) {
        c[r * f->contributions_ncol + v] = from[r];
      }
    }
    live = true;
  }
  void flush() {
    if (!live) return;
    for (index_t v = 0; v < f->contributions_ncol; ++v) {
      double* to = f->contributions + v * f->contributions_nrow;
      for (index_t r = 0; r < n_rows; ++r) {
        to[r] = c[r * f->contributions_ncol + v];
      }
    }
    live = false;
  }
};

// Walks one tree from `start_node`. The rows that reach it are
// s.oob[0, n_oob) and s.inbag[0, n_inbag). `start_value`, when given, is the
// start node's recomputed value, already known to the caller. `Checked`
// tests every row index; without it the caller vouches that all rows lie
// inside `features`, `contributions` and `response`.
template <bool Checked>
void walk_tree(const Forest& f, Scratch& s, int tree, int start_node,
               double start_parent_value, int start_parent_split_var,
               int n_oob, int n_inbag, const double* start_value) {
  const Pending start = {-1, start_node, false, 0, start_parent_split_var,
                         start_parent_value, 0, n_oob, 0, n_inbag};
  s.pending.clear();
  s.pending.push_back(start);

  while (!s.pending.empty()) {
    const Pending at = s.pending.back();
    s.pending.pop_back();

    // The path now holds exactly this node's ancestors.
    while (static_cast<int>(s.path.size()) > at.depth) {
      s.on_path[s.path.back()] = 0;
      s.path.pop_back();
    }

    int node = at.node;
    if (at.parent >= 0) {
      if (within(at.parent, s.n_cached)) {
        const NodeInfo& parent = s.nodes[at.parent];
        node = at.right ? parent.right : parent.left;
      } else {
        node = at.right ? f.right_child.at(at.parent, tree)
                        : f.left_child.at(at.parent, tree);
      }
      // A link back to an ancestor would walk for ever.
      if (within(node, static_cast<index_t>(s.on_path.size())) &&
          s.on_path[node]) {
        out_of_bounds();
      }
    }

    // Node value.
    double value;
    if (!f.recompute) {
      value = within(node, s.n_cached) ? s.nodes[node].value
                                        : f.node_value.at(node, tree);
    } else if (at.parent < 0 && start_value != NULL) {
      value = *start_value;
    } else if (at.n_inbag >= 1) {
      const int* draws = s.inbag.data() + at.inbag_begin;
      double sum = 0.0;
      for (int k = 0; k < at.n_inbag; ++k) {
        const int r = draws[k];
        if (Checked && !within(r, f.response_len)) out_of_bounds();
        sum = sum + f.response[r];
      }
      value = sum / static_cast<double>(at.n_inbag);
    } else {
      value = 0.0;
    }

    if (at.n_oob <= 0) continue;

    // Credit the increment to every out-of-bag row that reaches the node,
    // then, at a split node, divide the rows between the two children.
    if (!within(at.parent_split_var, f.contributions_ncol)) out_of_bounds();
    const double increment = value - at.parent_value;
    double* credited =
        f.contributions + at.parent_split_var * f.contributions_nrow;
    int* rows = s.oob.data() + at.oob_begin;
    Split split;
    const NodeRole role = find_split(f, s, node, tree, &split);
    int n_left_oob;
    if (Checked || role != kSplit) {
      for (int k = 0; k < at.n_oob; ++k) {
        const int r = rows[k];
        if (Checked && !within(r, f.contributions_nrow)) out_of_bounds();
        credited[r] = credited[r] + increment;
      }
      // A failed lookup comes after the credits, as they were made first.
      if (role == kBadIndex) out_of_bounds();
      if (role == kLeaf) continue;
      n_left_oob = divide_rows<Checked, false>(
          rows, at.n_oob, s.spill.data(), split.column, f.features_nrow,
          split.categorical, split.point, split.code, NULL, 0.0);
    } else {
      // Rows trusted: credit and divide in one pass.
      n_left_oob = divide_rows<false, true>(
          rows, at.n_oob, s.spill.data(), split.column, f.features_nrow,
          split.categorical, split.point, split.code, credited, increment);
    }
    const int var = split.var;
    int n_left_inbag = 0;
    int n_child_inbag = 0;
    if (f.recompute && at.n_inbag >= 1) {
      n_left_inbag = divide_rows<Checked, false>(
          s.inbag.data() + at.inbag_begin, at.n_inbag, s.spill.data(),
          split.column, f.features_nrow, split.categorical, split.point,
          split.code, NULL, 0.0);
      n_child_inbag = at.n_inbag;
    }

    // node_kind was read at `node`, so it indexes on_path.
    s.path.push_back(node);
    s.on_path[node] = 1;

    Pending child = {node, -1, false, at.depth + 1, var, value,
                     0, 0, 0, 0};
    const int n_right_oob = at.n_oob - n_left_oob;
    if (n_right_oob > 0) {
      child.right = true;
      child.oob_begin = at.oob_begin + n_left_oob;
      child.n_oob = n_right_oob;
      child.inbag_begin = at.inbag_begin + n_left_inbag;
      child.n_inbag = n_child_inbag - n_left_inbag;
      s.pending.push_back(child);
    }
    if (n_left_oob > 0) {
      child.right = false;
      child.oob_begin = at.oob_begin;
      child.n_oob = n_left_oob;
      child.inbag_begin = at.inbag_begin;
      child.n_inbag = n_left_inbag;
      s.pending.push_back(child);
    }
  }

  for (size_t k = 0; k < s.path.size(); ++k) s.on_path[s.path[k]] = 0;
  s.path.clear();
}

// Divides row j of `contributions` by divisors[j], for rows 0 .. n_rows - 1
// and columns 0 .. n_vars - 1. The result, on success and on failure alike,
// is that of dividing row by row in ascending order and stopping at the
// first read out of range; the loops run column by column for speed.
void average_rows(const Forest& f, int n_vars, int n_rows,
                  const Rcpp::IntegerVector& oob_tree_counts) {
  const int* divisors = oob_tree_counts.begin();
  const index_t n_divisors = oob_tree_counts.size();
  if (n_rows <= 0) return;

  if (n_vars > f.contributions_ncol) {
    // Row 0 fails at its first missing column, after the ones that exist.
    if (n_divisors < 1 || f.contributions_nrow < 1) out_of_bounds();
    const double d = static_cast<double>(divisors[0]);
    for (index_t v = 0; v < f.contributions_ncol; ++v) {
      double* cell = f.contributions + v * f.contributions_nrow;
      *cell = *cell / d;
    }
    out_of_bounds();
  }

  index_t complete = std::min<index_t>(n_rows, n_divisors);
  if (n_vars > 0) complete = std::min(complete, f.contributions_nrow);
  for (int v = 0; v < n_vars; ++v) {
    double* column = f.contributions + v * f.contributions_nrow;
    for (index_t j = 0; j < complete; ++j) {
      column[j] = column[j] / static_cast<double>(divisors[j]);
    }
  }
  if (complete < n_rows) out_of_bounds();
}

// Bag counts: bag(i, t) is the count of row i in tree t.
struct Bag {
  const int* data;
  Extent extent;
};

// Sorts the rows 0 .. n_rows - 1 for tree t into s.oob (bag count 0) and,
// when recomputing, s.inbag (count > 0, repeated count times), counting
// them into *n_oob and *n_inbag and adding the in-bag responses into *sum.
void sort_rows(const Forest& f, Scratch& s, int t, int n_rows, const Bag& bag,
               int* n_oob, int* n_inbag, double* sum) {
  if (n_rows <= 0) return;
  if (t >= bag.extent.ncol || n_rows > bag.extent.nrow) out_of_bounds();
  const int* counts = bag.data + t * bag.extent.nrow;
  for (int i = 0; i < n_rows; ++i) {
    const int c = counts[i];
    if (c == 0) {
      s.oob[(*n_oob)++] = i;
    } else if (c > 0 && f.recompute) {
      for (int draw = 0; draw < c; ++draw) {
        if (*n_inbag >= n_rows) out_of_bounds();
        s.inbag[*n_inbag] = i;
        if (i >= f.response_len) out_of_bounds();
        ++*n_inbag;
        *sum = *sum + f.response[i];
      }
    }
  }
}

// Walks trees 0 .. n_walks - 1 in turn for the rows 0 .. n_rows - 1: from
// its laid-out nodes (see lay_out_tree()), on row-major copies of the rows'
// cells when they are small enough, where that can be done, else from the
// tables. `copies` may hold the contributions on return.
void walk_forest(const Forest& f, Scratch& s, int n_walks, int n_rows,
                 const Bag& bag, RowMajor& copies) {
  // Rows come from 0 .. n_rows - 1 only; when those fit every array, the
  // walk can skip its per-row tests.
  const bool rows_fit =
      n_rows <= f.features_nrow && n_rows <= f.contributions_nrow;
  const bool may_lay_out = rows_fit && !f.recompute &&
                           f.contributions_ncol >= 1 && !shares_tables(f);
  const bool row_major =
      static_cast<double>(n_rows) *
          static_cast<double>(f.features_ncol + f.contributions_ncol) <=
      kMostCopied;
  const Cells in_place = {f.features, 1, f.features_nrow, f.contributions, 1,
                          f.contributions_nrow};
  for (int t = 0; t < n_walks; ++t) {
    int n_oob = 0;
    int n_inbag = 0;
    double sum = 0.0;
    sort_rows(f, s, t, n_rows, bag, &n_oob, &n_inbag, &sum);
    double root_value;
    if (f.recompute) {
      root_value = n_inbag > 0 ? sum / static_cast<double>(n_inbag) : 0.0;
    } else {
      root_value = f.node_value.at(0, t);
    }

    // Laying a tree out reads all its nodes once: worth it when the rows
    // are not too few against them.
    if (may_lay_out && n_oob > 0 && f.node_kind.nrow >= kLaidOutNodes &&
        kLayOutRatio * static_cast<index_t>(n_oob) >= f.node_kind.nrow &&
        lay_out_tree(f, t, s)) {
      walk_laid_out(row_major ? copies.cells() : in_place, s, n_oob);
      continue;
    }
    copies.flush();
    cache_tree(f, t, n_oob, s);
    if (rows_fit) {
      walk_tree<false>(f, s, t, 0, root_value, 0, n_oob, n_inbag,
                       &root_value);
    } else {
      walk_tree<true>(f, s, t, 0, root_value, 0, n_oob, n_inbag,
                      &root_value);
    }
  }
}

}  // namespace

void follow_path(bool recompute_node_values, int tree, int node,
                 double parent_value, int parent_split_var, int n_oob,
                 int n_inbag, Rcpp::IntegerVector oob_rows,
                 Rcpp::IntegerVector inbag_rows, Rcpp::NumericMatrix features,
                 Rcpp::NumericVector response, Rcpp::IntegerMatrix left_child,
                 Rcpp::IntegerMatrix right_child, Rcpp::IntegerMatrix node_kind,
                 Rcpp::NumericMatrix split_point, Rcpp::NumericMatrix node_value,
                 Rcpp::IntegerMatrix split_var,
                 Rcpp::IntegerVector category_counts,
                 Rcpp::NumericMatrix contributions) {
  const Forest f = forest_of(recompute_node_values, features, response,
                             left_child, right_child, node_kind, split_point,
                             node_value, split_var, category_counts,
                             contributions);
  // The caller's lists are copied, so that dividing them leaves them as
  // they were. Counts below 1 mean no rows.
  const int n_rows = std::max(n_oob, 0);
  const int n_draws = recompute_node_values ? std::max(n_inbag, 0) : 0;
  if (n_draws > inbag_rows.size() || n_rows > oob_rows.size()) {
    out_of_bounds();
  }
  Scratch s(n_rows, n_draws, f.node_kind.nrow);
  std::copy(oob_rows.begin(), oob_rows.begin() + n_rows, s.oob.begin());
  std::copy(inbag_rows.begin(), inbag_rows.begin() + n_draws,
            s.inbag.begin());
  walk_tree<true>(f, s, tree, node, parent_value, parent_split_var, n_oob,
                  n_draws, NULL);
}

void recTree(int n_vars, int n_obs, int n_trees, bool recompute_node_values,
             Rcpp::NumericMatrix features, Rcpp::NumericVector response,
             Rcpp::IntegerMatrix left_child, Rcpp::IntegerMatrix right_child,
             Rcpp::IntegerMatrix node_kind, Rcpp::NumericMatrix split_point,
             Rcpp::NumericMatrix node_value, Rcpp::IntegerMatrix split_var,
             Rcpp::IntegerMatrix bag_counts,
             Rcpp::IntegerVector category_counts,
             Rcpp::IntegerVector oob_tree_counts,
             Rcpp::NumericMatrix contributions) {
  const Forest f = forest_of(recompute_node_values, features, response,
                             left_child, right_child, node_kind, split_point,
                             node_value, split_var, category_counts,
                             contributions);
  // A negative row count means no rows.
  const int n_rows = std::max(n_obs, 0);
  const Bag bag = {bag_counts.begin(), extent_of(bag_counts)};
  // The first tree's scan would fail on bag counts too small for the rows,
  // and nothing happens before it: fail now, before sizing the lists by a
  // row count that no array backs.
  if (n_trees > 0 && n_rows > 0 &&
      (bag.extent.ncol < 1 || n_rows > bag.extent.nrow)) {
    out_of_bounds();
  }
  Scratch s(n_trees > 0 ? n_rows : 0,
            n_trees > 0 && recompute_node_values ? n_rows : 0,
            n_trees > 0 ? f.node_kind.nrow : 0);
  // Without rows, a tree's walk in recompute mode reads nothing and adds
  // nothing, so the trees need not be counted through one by one.
  const int n_walks = n_rows == 0 && recompute_node_values ? 0 : n_trees;
  // The contributions go back to their matrix before the division, or, if
  // a walk fails, as `copies` goes.
  RowMajor copies(f, n_rows);
  walk_forest(f, s, n_walks, n_rows, bag, copies);
  copies.flush();

  average_rows(f, n_vars, n_rows, oob_tree_counts);
}

// --- content hash -----------------------------------------------------------

namespace {

const std::uint64_t kPrime1 = 11400714785074694791ULL;
const std::uint64_t kPrime2 = 14029467366897019727ULL;
const std::uint64_t kPrime3 = 1609587929392839161ULL;
const std::uint64_t kPrime4 = 9650029242287828579ULL;
const std::uint64_t kPrime5 = 2870177450012600261ULL;

inline std::uint64_t rotate_left(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

inline std::uint64_t read64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t read32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t mix_round(std::uint64_t acc, std::uint64_t input) {
  acc += input * kPrime2;
  acc = rotate_left(acc, 31);
  return acc * kPrime1;
}

inline std::uint64_t merge_round(std::uint64_t acc, std::uint64_t lane) {
  acc ^= mix_round(0, lane);
  return acc * kPrime1 + kPrime4;
}

}  // namespace

ContentHash::ContentHash(std::uint64_t seed)
    : buffered_(0), total_(0), seed_(seed) {
  lane_[0] = seed + kPrime1 + kPrime2;
  lane_[1] = seed + kPrime2;
  lane_[2] = seed;
  lane_[3] = seed - kPrime1;
}

void ContentHash::stripe(const unsigned char* p) {
  lane_[0] = mix_round(lane_[0], read64(p));
  lane_[1] = mix_round(lane_[1], read64(p + 8));
  lane_[2] = mix_round(lane_[2], read64(p + 16));
  lane_[3] = mix_round(lane_[3], read64(p + 24));
}

void ContentHash::add(const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  total_ += n;
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < sizeof buffer_) return;
    stripe(buffer_);
    buffered_ = 0;
  }
  // whole stripes straight from the caller's memory
  for (; n >= 32; n -= 32, p += 32) stripe(p);
  if (n > 0) {
    std::memcpy(buffer_, p, n);
    buffered_ = n;
  }
}

void ContentHash::add_word(std::uint64_t word) { add(&word, sizeof word); }

std::uint64_t ContentHash::digest() const {
  std::uint64_t h;
  if (total_ >= 32) {
    h = rotate_left(lane_[0], 1) + rotate_left(lane_[1], 7) +
        rotate_left(lane_[2], 12) + rotate_left(lane_[3], 18);
    for (int k = 0; k < 4; ++k) h = merge_round(h, lane_[k]);
  } else {
    h = seed_ + kPrime5;
  }
  h += total_;
  const unsigned char* p = buffer_;
  std::size_t n = buffered_;
  for (; n >= 8; n -= 8, p += 8) {
    h ^= mix_round(0, read64(p));
    h = rotate_left(h, 27) * kPrime1 + kPrime4;
  }
  if (n >= 4) {
    h ^= static_cast<std::uint64_t>(read32(p)) * kPrime1;
    h = rotate_left(h, 23) * kPrime2 + kPrime3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    h ^= static_cast<std::uint64_t>(*p) * kPrime5;
    h = rotate_left(h, 11) * kPrime1;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

namespace {

// Tokens that mark where the parts of an object begin, so that, say, an
// attribute cannot pass for an element.
enum Token : std::uint64_t {
  kAttributes = 0x6b65737472756e01ULL,
  kNoAttributes,
  kNaString,
  kPairEnd,
  kGlobalEnv,
  kBaseEnv,
  kEmptyEnv,
  kNamespaceEnv,
  kPackageEnv,
  kOtherEnv
};

void hash_object(ContentHash& h, SEXP x);

// The payload of an atomic vector of `width`-byte elements: its memory
// when it has some, else (a compact ALTREP vector) its elements a region at
// a time, which gives the bytes the expanded vector would hold.
void hash_payload(ContentHash& h, SEXP x, std::size_t width) {
  const R_xlen_t n = XLENGTH(x);
  const void* data = DATAPTR_OR_NULL(x);
  if (data != NULL) {
    h.add(data, static_cast<std::size_t>(n) * width);
    return;
  }
  const R_xlen_t chunk = 512;
  union {
    int i[512];
    double d[512];
    Rbyte r[512];
    Rcomplex c[512];
  } buffer;
  for (R_xlen_t at = 0; at < n; at += chunk) {
    const R_xlen_t want = std::min(chunk, n - at);
    R_xlen_t got = 0;
    switch (TYPEOF(x)) {
      case LGLSXP: got = LOGICAL_GET_REGION(x, at, want, buffer.i); break;
      case INTSXP: got = INTEGER_GET_REGION(x, at, want, buffer.i); break;
      case REALSXP: got = REAL_GET_REGION(x, at, want, buffer.d); break;
      case RAWSXP: got = RAW_GET_REGION(x, at, want, buffer.r); break;
      case CPLXSXP: got = COMPLEX_GET_REGION(x, at, want, buffer.c); break;
      default: return;
    }
    h.add(&buffer, static_cast<std::size_t>(got) * width);
  }
}

// The bytes of one element of an atomic vector of type `type`.
std::size_t element_width(int type) {
  switch (type) {
    case REALSXP: return sizeof(double);
    case CPLXSXP: return sizeof(Rcomplex);
    case RAWSXP: return 1;
    default: return sizeof(int);
  }
}

void hash_string(ContentHash& h, SEXP c) {
  if (c == NA_STRING) {
    h.add_word(kNaString);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(LENGTH(c));
  h.add_word(n);
  h.add(CHAR(c), n);
}

// A pairlist (or call) link by link: each tag, then each value.
void hash_pairs(ContentHash& h, SEXP x) {
  for (SEXP p = x; p != R_NilValue; p = CDR(p)) {
    if (TYPEOF(p) != LISTSXP && TYPEOF(p) != LANGSXP &&
        TYPEOF(p) != DOTSXP) {
      hash_object(h, p);  // a dotted tail
      break;
    }
    hash_object(h, TAG(p));
    hash_object(h, CAR(p));
  }
  h.add_word(kPairEnd);
}

void hash_environment(ContentHash& h, SEXP env) {
  if (env == R_GlobalEnv) {
    h.add_word(kGlobalEnv);
  } else if (env == R_BaseEnv || env == R_BaseNamespace) {
    h.add_word(kBaseEnv);
  } else if (env == R_EmptyEnv) {
    h.add_word(kEmptyEnv);
  } else if (R_IsNamespaceEnv(env)) {
    h.add_word(kNamespaceEnv);
    hash_object(h, R_NamespaceEnvSpec(env));
  } else if (R_IsPackageEnv(env)) {
    h.add_word(kPackageEnv);
    hash_object(h, R_PackageEnvName(env));
  } else {
    h.add_word(kOtherEnv);
  }
}

void hash_object(ContentHash& h, SEXP x) {
  const int type = TYPEOF(x);
  h.add_word(static_cast<std::uint64_t>(type));
  switch (type) {
    case NILSXP:
      return;
    case SYMSXP:
      hash_string(h, PRINTNAME(x));
      return;
    case CHARSXP:
      hash_string(h, x);
      return;
    case ENVSXP:
      hash_environment(h, x);
      return;
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      h.add_word(static_cast<std::uint64_t>(XLENGTH(x)));
      hash_payload(h, x, element_width(type));
      break;
    case STRSXP: {
      const R_xlen_t n = XLENGTH(x);
      h.add_word(static_cast<std::uint64_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) hash_string(h, STRING_ELT(x, i));
      break;
    }
    case VECSXP:
    case EXPRSXP: {
      const R_xlen_t n = XLENGTH(x);
      h.add_word(static_cast<std::uint64_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) hash_object(h, VECTOR_ELT(x, i));
      break;
    }
    case LISTSXP:
    case LANGSXP:
    case DOTSXP:
      hash_pairs(h, x);
      break;
    case CLOSXP:
      hash_object(h, FORMALS(x));
      hash_object(h, R_ClosureExpr(x));
      hash_environment(h, CLOENV(x));
      break;
    default:
      // promises, external pointers, byte code, built-ins, S4 objects:
      // known by their type (and attributes) alone
      break;
  }
  SEXP attributes = ATTRIB(x);
  if (attributes == R_NilValue) {
    h.add_word(kNoAttributes);
  } else {
    h.add_word(kAttributes);
    hash_pairs(h, attributes);
  }
}

}  // namespace

std::uint64_t content_hash(SEXP x) {
  ContentHash h;
  hash_object(h, x);
  return h.digest();
}
