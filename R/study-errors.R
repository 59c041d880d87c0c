# How a study that stops tells its caller what happened and what is left:
# the progress file in the working directory (single stream), the data
# sets kept in the checkpoint (per data set).

# The alphabet of the progress file's 8 random characters.
progress_name_alphabet <- strsplit(
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "")[[1]]

# The path of the progress file a single-stream study started now creates:
# "iterno" and the characters of its first 8 uniforms, which the native
# call draws from the same state.  Known from the name, so that a rerun
# with the same seed (whose file is already there) finds it too.  The
# generator is left as it was; NA when its state cannot be used (the study
# then stops on it before any file is made).
designed_progress_file <- function() {
  seed <- seed_save()
  on.exit(seed_restore(seed))
  u <- tryCatch(stats::runif(8), error = function(e) NULL)
  if (is.null(u)) return(NA_character_)
  name <- paste0("iterno", paste(progress_name_alphabet[floor(u * 62) + 1],
                                 collapse = ""))
  file.path(getwd(), name)
}

# The progress file a stopped study leaves: its path when a regular file
# of that name is there (never through a symbolic link), else NA.
progress_file_left <- function(path) {
  if (is.na(path) || !file.exists(path) || dir.exists(path) ||
      is_symlink(path))
    return(NA_character_)
  path
}

is_symlink <- function(path) {
  link <- suppressWarnings(Sys.readlink(path))
  !is.na(link) && nzchar(link)
}

# Why a progress file of that name was refused, when something other than
# a regular file of this user has the name (NULL otherwise: the reason the
# system gave stands).
progress_file_refusal <- function(path) {
  if (is.na(path)) return(NULL)
  if (is_symlink(path)) return("a symbolic link has its name")
  info <- file.info(path, extra_cols = TRUE)
  if (is.na(info$size)) return(NULL)
  if (isTRUE(info$isdir)) return("a directory has its name")
  user <- Sys.info()[["effective_user"]]
  if (!is.na(info$uname) && !identical(info$uname, user))
    return(sprintf("a file of user '%s' has its name", info$uname))
  if (file.access(path, 2L) != 0L) return(NULL)
  "something that is not a regular file with one link has its name"
}

# The advice for an optimiser's complaint about a start where the
# objective is not finite, which data on an extreme scale cause; nothing
# for any other failure (a time limit, a worker that died, a package
# missing on a worker, memory).
fit_failure_hint <- function(reason) {
  if (!grepl("initial value in 'vmmin'|initial parameters", reason))
    return("")
  paste(" (a fit fails like this on data of a very large or very small",
        "scale; see 'V', 'nu', 'scale' and 'effects')")
}

# An error of class "quarvel_study_error" (also "interrupt" when cond is
# one) with the message and fields given; the original condition is kept
# as parent.
study_error <- function(msg, cond, ...) {
  interrupted <- inherits(cond, "interrupt")
  structure(class = c("quarvel_study_error", if (interrupted) "interrupt",
                      "error", "condition"),
            list(message = msg, call = NULL, parent = cond, ...))
}

# What the study was doing when it stopped: "the study was interrupted"
# or "the study stopped" with the reason.
stop_text <- function(cond, where = "") {
  if (inherits(cond, "interrupt"))
    return(paste0("the study was interrupted", where))
  reason <- conditionMessage(cond)
  sprintf("the study stopped%s: %s%s", where, reason,
          fit_failure_hint(reason))
}

# Ends a single-stream study that stopped with an error or an interrupt;
# the message and the field progress_file name the progress file left
# behind (NA when there is none).
stop_study <- function(cond, progress_file) {
  msg <- stop_text(cond)
  if (!is.na(progress_file))
    msg <- sprintf("%s; its progress file is left in place: %s", msg,
                   progress_file)
  stop(study_error(msg, cond, progress_file = progress_file))
}

# Ends a per-data-set study that stopped: the message says how many data
# sets the checkpoint on disk holds (`kept`), or that none was written.
# Fields: checkpoint, kept, progress_file (NA: this mode writes none).
stop_per_dataset <- function(cond, checkpoint, kept, nsim) {
  msg <- if (is.null(checkpoint)) stop_text(cond) else if (kept > 0L)
    stop_text(cond, sprintf(paste0(
      " after %d of %d data sets; they are kept in the checkpoint '%s',",
      " and the same call after the same set.seed() continues from them"),
      kept, nsim, checkpoint))
  else stop_text(cond, sprintf(paste(
    " before any of its %d data sets was saved (the checkpoint '%s' was",
    "not written)"), nsim, checkpoint))
  stop(study_error(msg, cond, checkpoint = checkpoint, kept = kept,
                   progress_file = NA_character_))
}
