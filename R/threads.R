# The number of threads of the native work over groups: the user's choice
# (an option, else an environment variable), never above the cores this R
# process may use.

#' The number of threads Quarvel uses
#'
#' The native work over groups (the summaries of the groups, their
#' statistics, the Benjamini-Hochberg adjustment) runs on several threads.
#' Every result is the same whatever their number: the groups are cut into
#' chunks of a size that does not depend on it, and whatever is summed over
#' groups is summed chunk by chunk in chunk order.
#'
#' The number is the option `quarvel.threads` if set, else the environment
#' variable `QUARVEL_THREADS` if set, else all the cores this R process may
#' use: `parallelly::availableCores()` when the package is installed (it
#' respects `mc.cores`, `future` workers, cgroups limits, `OMP_NUM_THREADS`
#' and others), else `parallel::detectCores()`.  A larger number is reduced
#' to those cores.  [analyse_groups()] reads it once, at its first native
#' pass, and keeps it for the rest of that call.
#'
#' @return A single whole number, at least 1: the number of threads used.
#' @examples
#' quarvel_threads()
#' # one thread for this block of code
#' old <- options(quarvel.threads = 1)
#' quarvel_threads()
#' options(old)
#' @export
quarvel_threads <- function() {
  fixed <- thread_state$fixed
  if (!is.null(fixed) && !is.na(fixed)) return(fixed)
  count <- looked_up_threads()
  if (!is.null(fixed)) thread_state$fixed <- count
  count
}

# The thread count as the user's settings and the cores give it.
looked_up_threads <- function() {
  cores <- usable_cores()
  wanted <- getOption("quarvel.threads")
  if (!is.null(wanted)) {
    wanted <- thread_count(wanted, "option 'quarvel.threads'")
  } else {
    env <- Sys.getenv("QUARVEL_THREADS")
    if (nzchar(env)) {
      wanted <- thread_count(suppressWarnings(as.numeric(env)),
                             "environment variable 'QUARVEL_THREADS'")
    } else {
      wanted <- cores
    }
  }
  min(wanted, cores)
}

# The thread count of the call under way, fixed by with_fixed_threads():
# NULL outside one, NA until its first native pass asks.  Asking for the
# cores takes milliseconds, and an analysis asks before each of its
# native passes.
thread_state <- new.env(parent = emptyenv())

# expr evaluated with quarvel_threads() looked up once, where it is first
# asked for (any error of the settings comes where it came before): every
# native pass inside takes that count.
with_fixed_threads <- function(expr) {
  outer <- thread_state$fixed
  thread_state$fixed <- NA_integer_
  on.exit(thread_state$fixed <- outer)
  expr
}

# A thread count from the user: a single whole number of at least 1.
thread_count <- function(x, name) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 1 &&
    x == round(x)
  if (!ok)
    stop(sprintf("%s must be a single whole number of at least 1", name),
         call. = FALSE)
  as.integer(min(x, .Machine$integer.max))
}

# The cores this R process may use, at least 1.
usable_cores <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    parallel::detectCores()
  }
  n <- suppressWarnings(as.integer(n[[1L]]))
  if (is.na(n) || n < 1L) 1L else n
}

# Whether the analysis's statistics take their F tails on the threads (by
# the package's own F tail, R's pf to 1e-13 relative, up to d = 64) rather
# than by R's pf on the main thread (the studies' numbers bit for bit; the
# analysis's p-values differ from them by rounding).
thread_safe_tails <- TRUE
