// Calls the native library's reference walks, inbin() and follow_path(),
// which the package exports but the R layer does not call: compiled by the
// tests (test-engine-reference.R) and linked to the installed Kestrune.so.
#include <Rcpp.h>

bool inbin(int code, int position);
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

// [[Rcpp::export]]
Rcpp::LogicalVector native_inbin(Rcpp::IntegerVector code,
                                 Rcpp::IntegerVector position) {
  Rcpp::LogicalVector out(code.size());
  for (R_xlen_t i = 0; i < code.size(); ++i) out[i] = inbin(code[i], position[i]);
  return out;
}

// follow_path() from the root of `tree` with the given row lists; adds to
// `contributions` in place.
// [[Rcpp::export]]
void native_follow_path(bool recompute, int tree, double root_value,
                        Rcpp::IntegerVector oob_rows,
                        Rcpp::IntegerVector inbag_rows,
                        Rcpp::NumericMatrix features,
                        Rcpp::NumericVector response,
                        Rcpp::IntegerMatrix left_child,
                        Rcpp::IntegerMatrix right_child,
                        Rcpp::IntegerMatrix node_kind,
                        Rcpp::NumericMatrix split_point,
                        Rcpp::NumericMatrix node_value,
                        Rcpp::IntegerMatrix split_var,
                        Rcpp::IntegerVector category_counts,
                        Rcpp::NumericMatrix contributions) {
  follow_path(recompute, tree, 0, root_value, 0, oob_rows.size(),
              inbag_rows.size(), oob_rows, inbag_rows, features, response,
              left_child, right_child, node_kind, split_point, node_value,
              split_var, category_counts, contributions);
}
