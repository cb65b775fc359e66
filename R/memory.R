# Peak memory of the package's long loops: the blocks of a job, the trees
# of a preparation. Each round makes arrays that are garbage by the next,
# and R collects them only once its heap has grown by a good share of all
# it holds, so that left alone such a loop peaks well above what it keeps.
# A loop counts the bytes its rounds make (an estimate from their sizes);
# once they pass `limit`, the youngest objects are collected. That takes a
# few milliseconds: the loop's large arrays have been through a collection
# before and are not traversed again.
garbage_counter <- function(limit = 2^24) {
  made <- 0
  function(bytes) {
    made <<- made + bytes
    if (made > limit) {
      gc(full = FALSE)
      made <<- 0
    }
    invisible()
  }
}
