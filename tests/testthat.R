library(testthat)
library(Kestrune)

test_check("Kestrune")
