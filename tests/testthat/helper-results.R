# Small results with numbers chosen by hand.
regression_result <- function() {
  x <- data.frame(size = c(1.5, 2, 3.5, 4),
                  colour = factor(c("red", "blue", "red", "green"),
                                  levels = c("blue", "green", "red")),
                  age = c(10, 20, 30, 40),
                  row.names = c("w", "x", "y", "z"))
  contributions <- cbind(c(1, -2, 0.5, 3), c(0.25, 0.25, -0.5, 0),
                         c(-4, 0, 0, 4))
  new_feature_contributions(contributions, matrix(10, 4, 1), x, oob = TRUE)
}

classification_result <- function() {
  x <- data.frame(p = c(0.1, 0.5, 0.9), q = c(3, 2, 1),
                  row.names = c("r1", "r2", "r3"))
  a <- cbind(c(0.2, -0.1, -0.3), c(0.05, 0, -0.05))
  contributions <- array(c(a, -a), c(3, 2, 2))
  new_feature_contributions(contributions, matrix(rep(c(0.4, 0.6), each = 3), 3),
                            x, oob = FALSE, classes = c("yes", "no"))
}
