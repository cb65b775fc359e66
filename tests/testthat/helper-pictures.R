# Pictures drawn by the tests are written as PNG files for a person to look
# at: into the folder named by the environment variable KESTRUNE_PICTURES
# when it is set (for example tests/testthat/_pictures), else into a
# folder of the session's temporary directory.
picture_dir <- function() {
  dir <- Sys.getenv("KESTRUNE_PICTURES",
                    file.path(tempdir(), "kestrune-pictures"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  dir
}

# Draws `expr` into `name`.png and returns the file's path.
save_picture <- function(name, expr, width = 900, height = 600) {
  path <- file.path(picture_dir(), paste0(name, ".png"))
  grDevices::png(path, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  if (inherits(expr, "ggplot")) print(expr) else force(expr)
  path
}

# The data of the first layer of `plot` drawn with geom `geom` (a class
# name such as "GeomPoint"), as ggplot2 builds it.
drawn <- function(plot, geom) {
  for (i in seq_along(plot$layers)) {
    if (inherits(plot$layers[[i]]$geom, geom)) return(ggplot2::layer_data(plot, i))
  }
  stop("the picture has no ", geom, " layer")
}

# The positions on the vertical axis of `plot`, named by their labels.
lanes_of <- function(plot) {
  y <- ggplot2::layer_scales(plot)$y
  breaks <- y$get_breaks()
  stats::setNames(as.double(y$map(breaks)), y$get_labels(breaks))
}
