# Peak memory of the package's long loops: the blocks of a job, the trees
# of a preparation. Each round makes arrays that are garbage by the next,
# and R collects them only once its heap has grown by a good share of all
# it holds, so that left alone such a loop peaks well above what it keeps.
# A loop counts the bytes its rounds make (an estimate from their sizes);
# once they pass `limit`, the youngest objects are collected (and older
# ones, when R's turn for them has come). The young collection takes a few
# milliseconds: the loop's large arrays have been through a collection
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

# The garbage allowed between collections in a preparation's loops over
# the trees of a forest whose node tables are `table` (a nodes x trees
# table): 16 MB, or half a node table of doubles when that is more, so that
# a large forest's loops collect once every few trees rather than after
# every one, at a cost in peak memory small beside the forest's own.
node_loop_garbage <- function(table) max(2^24, 4 * length(table))

# After a large preparation: its youngest garbage collected and the memory
# it freed handed back to the system, so that the call that goes on to
# explain rows does not put its arrays on top of memory the process no
# longer uses (the C allocator would keep it). Forests under `limit` bytes
# (64 MB) skip it: their preparation's garbage is small beside what the
# call goes on to make, and a first call on them is a matter of
# milliseconds, of which the collection would take a tenth. Only the youngest generation is collected, in a few ms: a full
# collection costs some 0.2 s with ranger's namespaces loaded (more in
# larger sessions), and a preparation keeps few temporaries long enough
# for them to age (the long loops count theirs, see garbage_counter()).
release_preparation_memory <- function(forest, limit = 2^26) {
  bytes <- forest_bytes(forest) +
    as.numeric(utils::object.size(forest$bag)) +
    as.numeric(utils::object.size(forest$training$features))
  if (bytes < limit) return(invisible(FALSE))
  gc(full = FALSE)
  invisible(return_free_memory())
}

# Bytes of a forest's node tables and node values.
forest_bytes <- function(forest) {
  as.numeric(utils::object.size(forest$trees)) +
    as.numeric(utils::object.size(forest$values))
}
