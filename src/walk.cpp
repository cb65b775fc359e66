// The native forest: laid out once, walked on threads (see walk.h).
//
// A walk takes a tree at a time for all the rows of its range: either
// divided in runs between the children of each split, as the engine walks
// the tables (divide_tree()), or one by one, several side by side
// (walk_tree()), whichever is faster for the rows a range has against the
// tree's records. Either way a row gets the credits of its own path, root
// first, tree after tree.
#include "walk.h"

#include "split.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <stdexcept>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrune {

namespace {

// The threads of one call wait here for each other between phases.
class Barrier {
 public:
  explicit Barrier(int n) : n_(n), waiting_(0), generation_(0) {}
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long generation = generation_;
    if (++waiting_ >= n_) {
      release();
    } else {
      all_.wait(lock, [&] { return generation != generation_; });
    }
  }
  // `k` of the threads counted on will never come (they could not start).
  void leave(int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    n_ -= k;
    if (waiting_ > 0 && waiting_ >= n_) release();
  }

 private:
  int n_;
  int waiting_;
  unsigned long generation_;
  std::mutex mutex_;
  std::condition_variable all_;

  void release() {
    waiting_ = 0;
    ++generation_;
    all_.notify_all();
  }
};

// Runs work(phase, part, slot) for phases 0 .. n_phases - 1 in turn, and in
// each for parts 0 .. n_parts - 1, on up to n_threads threads (the calling
// one among them), which start once and wait for each other between
// phases. Within a phase each thread takes the next part in turn and passes
// its own slot (0 .. threads - 1), so that its scratch is its own. The
// first error stops the work (the threads still meet at every phase's
// end); once every thread has stopped, the error of the earliest failed
// phase and part is thrown here.
template <typename Work>
void run_phases(int n_phases, int n_parts, int n_threads, Work& work) {
  const int n = std::max(1, std::min(n_threads, n_parts));
  std::vector<std::atomic<int> > next(std::max(n_phases, 1));
  for (int k = 0; k < n_phases; ++k) next[k].store(0);
  std::atomic<bool> failed(false);
  std::vector<std::exception_ptr> errors(n);
  std::vector<long> failed_at(n, LONG_MAX);
  Barrier barrier(n);
  auto body = [&](int slot) {
    for (int phase = 0; phase < n_phases; ++phase) {
      while (!failed.load()) {
        const int part = next[phase].fetch_add(1);
        if (part >= n_parts) break;
        try {
          work(phase, part, slot);
        } catch (...) {
          errors[slot] = std::current_exception();
          failed_at[slot] = static_cast<long>(phase) * n_parts + part;
          failed.store(true);
        }
      }
      if (n > 1) barrier.wait();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (int slot = 1; slot < n; ++slot) {
    // A thread that cannot be started leaves its parts to the others.
    try {
      threads.emplace_back(body, slot);
    } catch (const std::exception&) {
      barrier.leave(n - slot);
      break;
    }
  }
  body(0);
  for (size_t k = 0; k < threads.size(); ++k) threads[k].join();
  int first = 0;
  for (int slot = 1; slot < n; ++slot) {
    if (failed_at[slot] < failed_at[first]) first = slot;
  }
  if (errors[first]) std::rethrow_exception(errors[first]);
}

// Runs work(part, slot) for parts 0 .. n_parts - 1 in one phase (see
// run_phases()).
template <typename Work>
void run_parts(int n_parts, int n_threads, Work& work) {
  auto phase_work = [&](int, int part, int slot) { work(part, slot); };
  run_phases(1, n_parts, n_threads, phase_work);
}

// NodeRecord::test of a leaf, and of an alias record, which stands for a
// node reached from another parent before: the walk goes on at record
// `first` without crediting it again (its own increment was credited on
// the way into the alias).
const std::int32_t kLeaf = -1;
const std::int32_t kAlias = -2;

// The record that record `i` stands for: itself, or the one it is an
// alias of.
inline std::int32_t resolved(const NodeRecord* nodes, std::int32_t i) {
  return nodes[i].test == kAlias ? nodes[i].first : i;
}

[[noreturn]] void cannot_walk(const char* what, int tree) {
  throw std::out_of_range(std::string(what) + " (tree " +
                          std::to_string(tree + 1) + ")");
}

// One table row of a tree, gathered from the five tables in one pass in
// table order, so that the depth-first walk of lay_out_tree(), which visits
// the rows out of order, reads one record per node instead of five tables.
struct Gathered {
  double point;
  double value;       // the node's value (see lay_out_forest())
  std::int32_t left;
  std::int32_t right;
  std::int32_t test;  // kLeaf; kBadVariable; else as NodeRecord::test
};

// Gathered::test of a split whose variable is not one of the n_vars.
const std::int32_t kBadVariable = INT32_MIN;

// Gathers tree `t` of `tables` into `rows` (one per table row), with node
// values `values` (N x n_trees; NULL: each row's number); returns the
// number of split rows.
index_t gather_tree(const TableView& tables, const double* values, int t,
                    std::vector<Gathered>& rows) {
  const index_t n = tables.n_nodes;
  const index_t base = static_cast<index_t>(t) * n;
  const int* kind = tables.kind + base;
  const int* left = tables.left + base;
  const int* right = tables.right + base;
  const int* var = tables.var + base;
  const double* point = tables.point + base;
  const double* value = values != NULL ? values + base : NULL;
  rows.resize(n);
  index_t splits = 0;
  for (index_t row = 0; row < n; ++row) {
    Gathered g = {0.0,
                  value != NULL ? value[row] : static_cast<double>(row), 0,
                  0, kLeaf};
    if (kind[row] == -3) {
      const int v = var[row];
      g.point = point[row];
      g.left = left[row];
      g.right = right[row];
      g.test = v < 0 || v >= tables.n_vars
                   ? kBadVariable
                   : 2 * v + (tables.category_counts[v] != 1 ? 1 : 0);
      ++splits;
    }
    rows[row] = g;
  }
  return splits;
}

// Asks for the cache line at `p` ahead of its use, where the compiler can.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Scratch of lay_out_tree(), one per thread.
struct LayoutScratch {
  std::vector<Gathered> rows;
  std::vector<std::int32_t> record_of;
  std::vector<std::int32_t> stack;
};

// Lays out tree `t` of `tables` into `out` (see NodeRecord), and the
// increments of node values `values` on it into `inc` as increments_of()
// makes them. Each table row reached becomes one record, the first time it
// is reached; a row reached again (a node with two parents, as the
// reshaped tables of wide factors have) becomes an alias record that leads
// to it. Every record but the root is a child of a split reached once, so
// a tree has at most 1 + 2 * (its split rows) records.
void lay_out_tree(const TableView& tables, const double* values, int t,
                  LaidTree& out, std::vector<double>& inc,
                  LayoutScratch& scratch) {
  const index_t n = tables.n_nodes;
  if (n > INT32_MAX / 2 - 1) cannot_walk("a tree has too many nodes", t);
  const index_t splits = gather_tree(tables, values, t, scratch.rows);
  const Gathered* rows = scratch.rows.data();
  // Every split reached once, with no alias: the records of most trees.
  out.nodes.clear();
  out.source.clear();
  out.nodes.reserve(2 * splits + 1);
  out.source.reserve(2 * splits + 1);
  inc.clear();
  inc.reserve(2 * splits + 1);
  out.nodes.push_back(NodeRecord());
  out.source.push_back(0);
  inc.push_back(rows[0].value - rows[0].value);
  std::vector<std::int32_t>& record_of = scratch.record_of;
  std::vector<std::int32_t>& stack = scratch.stack;
  record_of.assign(n, -1);
  record_of[0] = 0;
  stack.assign(1, 0);
  while (!stack.empty()) {
    const std::int32_t i = stack.back();
    stack.pop_back();
    const index_t row = out.source[i];
    const Gathered& g = rows[row];
    NodeRecord record = {0.0, kLeaf, 0};
    if (g.test != kLeaf) {
      if (g.test == kBadVariable) {
        cannot_walk("a split node tests a variable out of range", t);
      }
      const std::int32_t first = static_cast<std::int32_t>(out.nodes.size());
      const index_t child[2] = {g.left, g.right};
      for (int side = 0; side < 2; ++side) {
        // Children come after their parent, so no path comes back.
        if (child[side] <= row || child[side] >= n) {
          cannot_walk("a split node links to a node outside its tree or "
                      "before it", t);
        }
        out.source.push_back(static_cast<std::int32_t>(child[side]));
        inc.push_back(rows[child[side]].value - g.value);
        std::int32_t& seen = record_of[child[side]];
        if (seen >= 0) {
          const NodeRecord alias = {0.0, kAlias, seen};
          out.nodes.push_back(alias);
        } else {
          seen = first + side;
          out.nodes.push_back(NodeRecord());
          prefetch(rows + child[side]);
        }
      }
      record.point = g.point;
      record.test = g.test;
      record.first = first;
      for (int side = 1; side >= 0; --side) {
        if (out.nodes[first + side].test != kAlias) stack.push_back(first + side);
      }
    }
    out.nodes[i] = record;
  }
}

// Whether a row whose value is x goes to the left child at split `p`.
inline bool goes_left(const NodeRecord& p, double x) {
  return split_goes_left(p.test, p.point, x);
}


// A run of rows waiting at a split record: rows[begin, begin + count).
struct Run {
  std::int32_t node;
  int begin;
  int count;
};

// One range of a walk's rows, rows begin .. end - 1, with its own scratch:
// the rows a tree walks, and the row-major copies of the range's cells
// where the walk makes them.
struct Range {
  index_t begin;
  index_t end;
  Cells m;                 // where the range's cells are
  std::vector<int> rows;   // the rows of the current tree, from 0
  std::vector<int> spill;  // scratch of divide_tree()
  std::vector<Run> runs;   // scratch of divide_tree()
  std::vector<double> x;
  std::vector<double> c;
};

// One tree for the rows rows[0, count): the root's increment to column 0,
// then each row from the root to its leaf, crediting each child's increment
// to the row's cell of its parent's variable. kLanes rows go down side by
// side, one step each in turn, so that the memory reads of one row's path
// overlap with those of the others. A step asks for the child's record and
// increment as soon as it knows the child, and uses them at the lane's next
// turn: there it adds the increment (so a row's credits keep the order of
// its path) and reads the record, to find a leaf, an alias or the next
// split.
void walk_tree(const Cells& m, const LaidTree& tree, const double* inc,
               const int* rows, int count) {
  const NodeRecord* nodes = tree.nodes.data();
  for (int k = 0; k < count; ++k) {
    double* cell = m.c + rows[k] * m.c_row;
    *cell = *cell + inc[0];
  }
  if (nodes[0].test < 0) return;
  // 8 lanes: 12 and 16 were no faster (bench/engine-pairs.R)
  enum { kLanes = 8 };
  std::int32_t node[kLanes];
  index_t row[kLanes];
  double* owed[kLanes];  // the cell the increment of `node` is owed to
  int next = 0;
  int active = 0;
  while (active < kLanes && next < count) {
    node[active] = 0;
    row[active] = rows[next++];
    owed[active] = NULL;
    ++active;
  }
  while (active > 0) {
    for (int k = 0; k < active;) {
      const std::int32_t at = node[k];
      if (owed[k] != NULL) *owed[k] = *owed[k] + inc[at];
      const NodeRecord& p = nodes[at];
      if (p.test < 0) {
        owed[k] = NULL;
        if (p.test == kAlias) {
          node[k] = p.first;
          ++k;
        } else if (next < count) {
          node[k] = 0;
          row[k] = rows[next++];
          ++k;
        } else {
          --active;
          node[k] = node[active];
          row[k] = row[active];
          owed[k] = owed[active];
        }
        continue;
      }
      const index_t var = p.test >> 1;
      const index_t r = row[k];
      const std::int32_t child =
          p.first + (goes_left(p, m.x[r * m.x_row + var * m.x_col]) ? 0 : 1);
      prefetch(nodes + child);
      prefetch(inc + child);
      owed[k] = m.c + r * m.c_row + var * m.c_col;
      node[k] = child;
      ++k;
    }
  }
}

// Divides run[0, count) stably by the split test on `column` (left-goers
// first, in their order, then the others), adding each row's increment
// (increment[1] going left, increment[0] right) to its cell of
// `credited`; returns how many go left. One loop each for categorical and
// threshold splits, with no branch on the rows.
template <bool Categorical>
int divide_run(int* run, int count, int* spill, const double* column,
               double* credited, const Cells& m, double point,
               const double* increment) {
  const int code = truncate_to_int(point);
  int n_left = 0;
  int n_right = 0;
  for (int k = 0; k < count; ++k) {
    const int r = run[k];
    const double x = column[r * m.x_row];
    const int left = Categorical ? categorical_goes_left(code, x) : x <= point;
    double* cell = credited + r * m.c_row;
    *cell = *cell + increment[left];
    run[n_left] = r;
    spill[n_right] = r;
    n_left += left;
    n_right += 1 - left;
  }
  std::copy(spill, spill + n_right, run + n_left);
  return n_left;
}

// One tree for the rows rows[0, count) as the engine walks the tables:
// the rows that reach a split are divided stably between its children
// (left-goers first, in their order), each crediting its child's
// increment on the way, and the children's runs are walked in turn, left
// before right. On small trees, whose records stay in a core's own cache,
// this reads each record once for all its rows; the rows' cells are read
// column by column, in the matrices themselves. `spill` holds `count`
// rows, `runs` is scratch.
void divide_tree(const Cells& m, const LaidTree& tree, const double* inc,
                 int* rows, int count, int* spill, std::vector<Run>& runs) {
  const NodeRecord* nodes = tree.nodes.data();
  for (int k = 0; k < count; ++k) {
    double* cell = m.c + rows[k] * m.c_row;
    *cell = *cell + inc[0];
  }
  if (nodes[0].test < 0) return;
  runs.clear();
  const Run start = {0, 0, count};
  runs.push_back(start);
  while (!runs.empty()) {
    const Run at = runs.back();
    runs.pop_back();
    int* run = rows + at.begin;
    const NodeRecord& p = nodes[at.node];
    const index_t var = p.test >> 1;
    const double* column = m.x + var * m.x_col;
    double* credited = m.c + var * m.c_col;
    // indexed by whether a row goes left, so that no branch depends on it
    const double increment[2] = {inc[p.first + 1], inc[p.first]};
    const int n_left = (p.test & 1)
        ? divide_run<true>(run, at.count, spill, column, credited, m, p.point,
                           increment)
        : divide_run<false>(run, at.count, spill, column, credited, m,
                            p.point, increment);
    const int n_right = at.count - n_left;
    const std::int32_t left_node = resolved(nodes, p.first);
    const std::int32_t right_node = resolved(nodes, p.first + 1);
    if (n_right > 0 && nodes[right_node].test >= 0) {
      const Run right = {right_node, at.begin + n_left, n_right};
      runs.push_back(right);
    }
    if (n_left > 0 && nodes[left_node].test >= 0) {
      const Run left = {left_node, at.begin, n_left};
      runs.push_back(left);
    }
  }
}

// A walk divides runs of rows (divide_tree()) when each range has at least
// this many rows per record of the mean tree, and goes row by row
// (walk_tree()) otherwise. Measured on one core and on 8 (bench/
// RESULTS-threads.md): with 3 rows a record dividing was 1.3x faster, and
// 2.5x with 200; with 0.6 the two were even, with 0.2 rows by row was
// 1.4x faster.
const double kRowsPerRecord = 1.0;

// The most doubles of row-major copies that the ranges of one walk hold
// at once (32 MiB); a walk whose rows need more works on the matrices.
const double kMostCopied = 4194304.0;

// Points the range at its cells: at row-major copies of them with `copy`,
// else at the matrices.
void load_range(const WalkJob& job, index_t n_vars, bool copy, Range& g) {
  const index_t n = g.end - g.begin;
  const index_t n_rows = job.n_rows;
  const Cells in_place = {job.features + g.begin, 1, n_rows,
                          job.contributions + g.begin, 1, n_rows};
  g.m = in_place;
  g.rows.resize(n);
  if (!copy) {
    g.spill.resize(n);
    return;
  }
  g.x.resize(n * n_vars);
  g.c.resize(n * n_vars);
  for (index_t v = 0; v < n_vars; ++v) {
    for (index_t r = 0; r < n; ++r) {
      g.x[r * n_vars + v] = in_place.x[r + v * n_rows];
      g.c[r * n_vars + v] = in_place.c[r + v * n_rows];
    }
  }
  const Cells copies = {g.x.data(), n_vars, 1, g.c.data(), n_vars, 1};
  g.m = copies;
}

// Walks trees first .. end - 1 for the rows of range `g` that each walks,
// by divide_tree() with `divide`, else by walk_tree().
void walk_range(const NativeForest& forest, const WalkJob& job, int first,
                int end, bool divide, Range& g) {
  const index_t n = g.end - g.begin;
  const Increments& inc = forest.outputs[job.output];
  int* rows = g.rows.data();
  for (int t = first; t < end; ++t) {
    int count = 0;
    if (job.bag != NULL) {
      const int* counts =
          job.bag + static_cast<index_t>(t) * job.n_rows + g.begin;
      if (job.in_bag) {
        for (index_t r = 0; r < n; ++r) {
          if (counts[r] > 0) rows[count++] = static_cast<int>(r);
        }
      } else {
        for (index_t r = 0; r < n; ++r) {
          if (counts[r] == 0) rows[count++] = static_cast<int>(r);
        }
      }
    } else {
      for (index_t r = 0; r < n; ++r) rows[count++] = static_cast<int>(r);
    }
    if (count == 0) continue;
    if (divide) {
      divide_tree(g.m, forest.structure->trees[t], inc[t].data(), rows, count,
                  g.spill.data(), g.runs);
    } else {
      walk_tree(g.m, forest.structure->trees[t], inc[t].data(), rows, count);
    }
  }
}

// Puts the range's contributions back into the matrix, each row divided by
// its divisor when there are divisors.
void store_range(const WalkJob& job, index_t n_vars, Range& g) {
  const index_t n = g.end - g.begin;
  for (index_t v = 0; v < n_vars; ++v) {
    double* to = job.contributions + g.begin + v * job.n_rows;
    for (index_t r = 0; r < n; ++r) {
      double value = g.m.c[r * g.m.c_row + v * g.m.c_col];
      if (job.divisors != NULL) {
        value = value / static_cast<double>(job.divisors[g.begin + r]);
      }
      to[r] = value;
    }
  }
}

// The trees the threads of a walk take together (see walk_on_threads()):
// on 8 threads, 4 was faster than 16 or all of them, and about as fast as
// 1 (bench/RESULTS-threads.md).
const int kTreesTogether = 4;

}  // namespace

std::shared_ptr<const Structure> lay_out_forest(const TableView& tables,
                                                const double* values,
                                                Increments* increments,
                                                int n_threads) {
  std::shared_ptr<Structure> out = std::make_shared<Structure>();
  out->n_vars = tables.n_vars;
  out->n_nodes = tables.n_nodes;
  out->trees.resize(tables.n_trees);
  if (tables.n_trees > 0 && tables.n_nodes < 1) {
    throw std::out_of_range("the trees have no nodes");
  }
  increments->assign(tables.n_trees, std::vector<double>());
  std::vector<LayoutScratch> scratch(std::max(1, n_threads));
  auto work = [&](int t, int slot) {
    lay_out_tree(tables, values, t, out->trees[t], (*increments)[t],
                 scratch[slot]);
  };
  run_parts(tables.n_trees, n_threads, work);
  return out;
}

Increments increments_of(const Structure& structure, const double* values,
                         int n_threads) {
  Increments out(structure.trees.size());
  auto work = [&](int t, int) {
    const LaidTree& tree = structure.trees[t];
    const double* v =
        values != NULL ? values + static_cast<index_t>(t) * structure.n_nodes
                       : NULL;
    const std::int32_t* source = tree.source.data();
    // the value of record i
    auto value = [&](std::int32_t i) {
      return values != NULL ? v[source[i]] : static_cast<double>(source[i]);
    };
    std::vector<double>& inc = out[t];
    inc.resize(tree.nodes.size());
    inc[0] = value(0) - value(0);
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
      const NodeRecord& p = tree.nodes[i];
      if (p.test < 0) continue;
      const double parent = value(static_cast<std::int32_t>(i));
      inc[p.first] = value(p.first) - parent;
      inc[p.first + 1] = value(p.first + 1) - parent;
    }
  };
  run_parts(static_cast<int>(structure.trees.size()), n_threads, work);
  return out;
}

void walk_on_threads(const NativeForest& forest, const WalkJob& job,
                     int n_threads) {
  if (job.n_rows <= 0) return;
  const index_t n_vars = forest.structure->n_vars;
  // Two ranges per thread, so that a thread done early takes another; no
  // range of fewer than 512 rows.
  const index_t most = std::max<index_t>(1, (job.n_rows + 511) / 512);
  const int n_ranges = n_threads <= 1 ? 1 :
      static_cast<int>(std::min<index_t>(2 * static_cast<index_t>(n_threads),
                                         most));
  // Ranges of many rows against the trees' records divide runs of rows on
  // the matrices themselves; the others go row by row on row-major copies,
  // where they fit.
  double records = 0.0;
  for (int t = job.first_tree; t < job.end_tree; ++t) {
    records += static_cast<double>(forest.structure->trees[t].nodes.size());
  }
  const int n_walked = std::max(1, job.end_tree - job.first_tree);
  const bool divide = static_cast<double>(job.n_rows) / n_ranges >=
                      kRowsPerRecord * records / n_walked;
  const bool copy = !divide && static_cast<double>(job.n_rows) * 2.0 *
                                   static_cast<double>(n_vars) <= kMostCopied;
  std::vector<Range> ranges(n_ranges);
  // The threads take a few trees at a time, all of them the same ones, so
  // that the trees they read at once stay few in the shared cache: the
  // phases are the loading of the ranges, each group of trees, and the
  // storing of the ranges.
  const int n_trees = job.end_tree - job.first_tree;
  const int n_groups = n_trees > 0 ? (n_trees - 1) / kTreesTogether + 1 : 0;
  auto work = [&](int phase, int part, int) {
    Range& g = ranges[part];
    if (phase == 0) {
      g.begin = job.n_rows * part / n_ranges;
      g.end = job.n_rows * (part + 1) / n_ranges;
      load_range(job, n_vars, copy, g);
    } else if (phase <= n_groups) {
      const int first = job.first_tree + (phase - 1) * kTreesTogether;
      walk_range(forest, job, first,
                 std::min(job.end_tree, first + kTreesTogether), divide, g);
    } else {
      store_range(job, n_vars, g);
    }
  };
  run_phases(n_groups + 2, n_ranges, n_threads, work);
}

}  // namespace kestrune
