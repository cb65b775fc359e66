// Benchmark baseline for the Kestrune engine: a straightforward version of the
// contribution walk, compiled with Rcpp::sourceCpp() by bench/engine.R.
// It is not part of the package and is never built with it.
//
// Written the plain way on purpose:
//   * the walk recurses on the C stack, one call level per tree level;
//   * every visited split node makes four new zero-filled R integer vectors
//     for its children's row lists;
//   * every array goes to the recursive call by value, as an Rcpp handle;
//   * elements are read and written through Rcpp's element access.
// It makes the same additions in the same order as the package's engine, so
// the two results are expected to be identical to the last bit.

#include <Rcpp.h>
#include <climits>

using namespace Rcpp;

namespace baseline {

// Bounds-tested read position: throws Rcpp's index-out-of-bounds exception.
inline void check_index(R_xlen_t i, R_xlen_t length) {
  if (i < 0 || i >= length) throw Rcpp::index_out_of_bounds("index out of bounds");
}

// Double to int, truncating toward zero; NaN and values whose truncation lies
// outside the int range become INT_MIN.
inline int truncate_to_int(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT_MIN;
  return static_cast<int>(x);
}

// Category bit test: repeated halving of the code with the sign-carrying
// remainder, max(position, 1) steps; true when the last remainder is 1.
bool inbin(int code, int position) {
  int i = 0;
  int r;
  do {
    r = code % 2;
    code = code / 2;
    ++i;
    // once the code is 0 every further remainder is 0 as well
    if (i < position && code == 0) return false;
  } while (i < position);
  return r == 1;
}

inline bool goes_left(bool threshold_var, double x, double p, int code) {
  if (threshold_var) return x <= p;
  return inbin(code, truncate_to_int(x + 1.0));
}

void follow_path(bool recompute_node_values, int tree, int node,
                 double parent_value, int parent_split_var,
                 int n_oob, int n_inbag,
                 IntegerVector oob_rows, IntegerVector inbag_rows,
                 NumericMatrix features, NumericVector response,
                 IntegerMatrix left_child, IntegerMatrix right_child,
                 IntegerMatrix node_kind, NumericMatrix split_point,
                 NumericMatrix node_value, IntegerMatrix split_var,
                 IntegerVector category_counts, NumericMatrix contributions) {
  // node value
  double value;
  if (recompute_node_values) {
    if (n_inbag >= 1) {
      double sum = 0.0;
      for (int i = 0; i < n_inbag; ++i) {
        check_index(i, inbag_rows.size());
        int r = inbag_rows[i];
        check_index(r, response.size());
        sum = sum + response[r];
      }
      value = sum / static_cast<double>(n_inbag);
    } else {
      value = 0.0;
    }
  } else {
    value = node_value(node, tree);
  }

  if (n_oob <= 0) return;

  // credit this node's increment to the parent's split variable
  double d = value - parent_value;
  for (int k = 0; k < n_oob; ++k) {
    int r = oob_rows[k];
    contributions(r, parent_split_var) = contributions(r, parent_split_var) + d;
  }

  if (node_kind(node, tree) != -3) return;

  int s = split_var(node, tree);

  IntegerVector left_oob_rows(n_oob);
  IntegerVector right_oob_rows(n_oob);
  IntegerVector left_inbag_rows(n_inbag);
  IntegerVector right_inbag_rows(n_inbag);

  double p = split_point(node, tree);
  int code = truncate_to_int(p);

  check_index(s, category_counts.size());
  bool threshold_var = category_counts[s] == 1;

  int n_left_oob = 0, n_right_oob = 0;
  for (int k = 0; k < n_oob; ++k) {
    int r = oob_rows[k];
    if (goes_left(threshold_var, features(r, s), p, code)) {
      left_oob_rows[n_left_oob] = r;
      ++n_left_oob;
    } else {
      right_oob_rows[n_right_oob] = r;
      ++n_right_oob;
    }
  }

  int n_left_inbag = 0, n_right_inbag = 0;
  if (recompute_node_values && n_inbag >= 1) {
    for (int k = 0; k < n_inbag; ++k) {
      int r = inbag_rows[k];
      if (goes_left(threshold_var, features(r, s), p, code)) {
        left_inbag_rows[n_left_inbag] = r;
        ++n_left_inbag;
      } else {
        right_inbag_rows[n_right_inbag] = r;
        ++n_right_inbag;
      }
    }
  }

  if (n_left_oob != 0) {
    follow_path(recompute_node_values, tree, left_child(node, tree), value, s,
                n_left_oob, n_left_inbag, left_oob_rows, left_inbag_rows,
                features, response, left_child, right_child, node_kind,
                split_point, node_value, split_var, category_counts,
                contributions);
  }
  if (n_right_oob != 0) {
    follow_path(recompute_node_values, tree, right_child(node, tree), value, s,
                n_right_oob, n_right_inbag, right_oob_rows, right_inbag_rows,
                features, response, left_child, right_child, node_kind,
                split_point, node_value, split_var, category_counts,
                contributions);
  }
}

void recTree(int n_vars, int n_obs, int n_trees, bool recompute_node_values,
             NumericMatrix features, NumericVector response,
             IntegerMatrix left_child, IntegerMatrix right_child,
             IntegerMatrix node_kind, NumericMatrix split_point,
             NumericMatrix node_value, IntegerMatrix split_var,
             IntegerMatrix bag_counts, IntegerVector category_counts,
             IntegerVector oob_tree_counts, NumericMatrix contributions) {
  IntegerVector oob_list(n_obs);
  IntegerVector inbag_list(n_obs);

  for (int t = 0; t < n_trees; ++t) {
    int n_oob = 0, n_inbag = 0;
    double response_sum = 0.0;
    for (int i = 0; i < n_obs; ++i) {
      int c = bag_counts(i, t);
      if (c == 0) {
        oob_list[n_oob] = i;
        ++n_oob;
      } else if (c > 0 && recompute_node_values) {
        for (int j = 0; j < c; ++j) {
          inbag_list[n_inbag] = i;
          check_index(i, response.size());
          ++n_inbag;
          response_sum = response_sum + response[i];
        }
      }
    }
    double root_value;
    if (recompute_node_values) {
      root_value = n_inbag == 0 ? 0.0 : response_sum / static_cast<double>(n_inbag);
    } else {
      root_value = node_value(0, t);
    }
    follow_path(recompute_node_values, t, 0, root_value, 0, n_oob, n_inbag,
                oob_list, inbag_list, features, response, left_child,
                right_child, node_kind, split_point, node_value, split_var,
                category_counts, contributions);
  }

  for (int j = 0; j < n_obs; ++j) {
    check_index(j, oob_tree_counts.size());
    double d = static_cast<double>(oob_tree_counts[j]);
    for (int v = 0; v < n_vars; ++v) {
      contributions(j, v) = contributions(j, v) / d;
    }
  }
}

}  // namespace baseline

// [[Rcpp::export]]
void baseline_recTree(int n_vars, int n_obs, int n_trees,
                      bool recompute_node_values, NumericMatrix features,
                      NumericVector response, IntegerMatrix left_child,
                      IntegerMatrix right_child, IntegerMatrix node_kind,
                      NumericMatrix split_point, NumericMatrix node_value,
                      IntegerMatrix split_var, IntegerMatrix bag_counts,
                      IntegerVector category_counts,
                      IntegerVector oob_tree_counts,
                      NumericMatrix contributions) {
  baseline::recTree(n_vars, n_obs, n_trees, recompute_node_values, features,
                    response, left_child, right_child, node_kind, split_point,
                    node_value, split_var, bag_counts, category_counts,
                    oob_tree_counts, contributions);
}
