# Simulation studies of power and false discovery, and the single-data-set
# generators of the same three models.

#' Simulation studies of power and false discovery
#'
#' Each study draws `nsim` data sets of G = `length(effects)` groups under
#' one model, analyses every data set as [analyse_groups()] would (both
#' priors fitted from the all-zero start, the four statistics per group;
#' besides, the scaled-shape prior of [fit_scaledshape()] and its
#' statistics PoST2 and ST2), applies the Benjamini-Hochberg step-up rule
#' at every level in
#' `fdr`, and records, for every data set, the power (share of
#' non-null groups rejected) and the false-discovery proportion (share of
#' rejections that are null groups, 0 when there are none) of each
#' statistic at each level, the fitted priors and every fit's convergence.
#' The result gives their means over the data sets with Monte Carlo
#' standard errors, and the means along the list of groups ranked by
#' p-value.
#'
#' The models: `study_invwishart()` draws every group's covariance matrix
#' from the inverse-Wishart law with parameter `nu` and scale matrix
#' \eqn{\Lambda = (V^\top V)^{-1}}{Lambda = inverse of V'V} (so
#' \eqn{\Sigma_g^{-1}}{Sigma_g^-1} is Wishart with
#' \eqn{\nu - d - 1}{nu - d - 1} degrees of freedom and scale
#' \eqn{V^\top V}{V'V});
#' `study_mixture()` draws it, group by group, from one of two such laws:
#' the second component, with probability `w`, has
#' \eqn{\nu_2 = Q(1 + \rho\kappa)}{nu_2 = Q (1 + rho kappa)}, the first
#' \eqn{\nu_1 = Q(1 + \kappa(1 - w)/(1 -
#' w/\rho))}{nu_1 = Q (1 + kappa (1 - w)/(1 - w/rho))},
#' where \eqn{Q = 2d + 2}{Q = 2d + 2} and
#' \eqn{\kappa = \nu/Q - 1}{kappa = nu/Q - 1}, so that the mixture
#' has the mean covariance of the single law with `nu` (a message gives
#' \eqn{\nu_1}{nu_1}, \eqn{\nu_2}{nu_2} and the check value, in the form
#' `"nu_1=..., nu_2=..., nu ?= ..."`);
#' `study_invgamma()` gives every group one variance, inverse-gamma with
#' `shape` and `scale`, shared by its d independent coordinates.  Group g's
#' replicates are normal with mean `effects[g]` times
#' \eqn{\delta}{delta}, where \eqn{\delta_r}{delta_r} is the square root of
#' the mean of the r-th diagonal element of the covariance matrix
#' (inverse-Wishart models) or of the variance (inverse-gamma model).  A
#' group is non-null when `abs(effects[g]) > 0.001`; with no non-null
#' group, power is `NA`.
#'
#' @section Random streams:
#' `streams = "single"` (the default) runs the whole study in one native
#' call on one stream of R's current generator, exactly as the package has
#' always run it: one `set.seed()` reproduces earlier results bit for bit,
#' and the progress file (below) is kept.  It is the default so that a
#' seed keeps meaning the same study.  It runs on one core, whatever
#' `future::plan()` says.
#'
#' `streams = "per-dataset"` gives every data set its own random stream,
#' so that the results do not depend on how the data sets are run: on one
#' core or many, on any `future` backend, in chunks of any size, in one
#' run or resumed from a checkpoint.  The rule: the study draws one uniform
#' u from R's current generator (the only draw it takes from it) and forms
#' the base stream `set.seed(floor(u * .Machine$integer.max), kind =
#' "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")`;
#' data set i (1, 2, ...) is drawn from the stream that
#' [parallel::nextRNGStream()] gives when applied i times to the base
#' stream.  The user's generator kind and state (after that one draw) are
#' restored afterwards, also on the workers.  The data sets are then run
#' as futures ([future::future()]) on whatever [future::plan()] is set
#' (sequential unless the user sets another), `chunk_size` data sets per
#' future, at most one future per worker at a time, the next chunk to the
#' first worker that is free.  A future carries its chunk's settings and
#' streams in the one message that launches it; still, each costs a fixed
#' overhead (some 0.05 s on multisession workers, more on batch backends),
#' so the default sends every worker one chunk, or, with a checkpoint,
#' about ten chunks over the run, enlarged after the first round to at
#' least a second of work each once the data sets' cost is measured.  With
#' the default on several workers of one machine (or of a file system they
#' share with the caller), the futures of a round share out their data
#' sets as they go: a worker done with its own chunk takes the data sets
#' not yet begun of the others, so that the round ends when the last data
#' set does, not when the dearest chunk does.  Multisession workers
#' start each future some 0.04 s sooner when
#' `options(socketOptions = "no-delay")` is set before [future::plan()]:
#' R's sockets otherwise hold the end of the launch message until the
#' worker acknowledges its start.  No progress file is
#' written in this mode.  A study stopped by an error, an
#' interrupt or a time limit stops its futures that still run: on a
#' multisession plan their workers are ended and the plan's workers
#' started afresh, on a multicore plan the forked processes are ended, so
#' that the plan is free at once; futures on other backends (a cluster of
#' the user's own, remote or batch backends) finish in the background.
#'
#' @section Progress:
#' The per-dataset mode reports every finished data set through
#' \pkg{progressr}, also from parallel workers: wrap the call in
#' `progressr::with_progress()` or set `progressr::handlers(global = TRUE)`
#' and choose a handler; without one (and by default in non-interactive
#' sessions) nothing is shown.  The single-stream mode reports once, at the
#' end, and keeps a progress file in the working directory (`getwd()`),
#' named `"iterno"` followed by 8 random letters or digits: its first line
#' shows the latest data set's index and fitted priors.  The file is left in
#' place; its name is returned as `progress_file`.  Its 8 random characters
#' are the first draws of the run.  A single-stream study that fails or is
#' interrupted leaves its progress file too: it stops with an error of
#' class `"quarvel_study_error"` (and `"interrupt"` when it was
#' interrupted) whose message names the file and whose field
#' `progress_file` holds its path (`NA` when the file could not be
#' created); `parent` is the original condition.  The file's name is
#' known from its 8 draws, so a rerun with the same seed names the file it
#' reuses.  A name taken by a symbolic link, or by anything else that is not
#' a regular file of the user, is neither followed nor overwritten: the
#' study warns and runs without a progress file.  A study in a
#' working directory that no longer exists, or (single stream) that is not
#' writable, stops before it starts, with an error that names the directory.
#'
#' @section Checkpoints:
#' With `checkpoint = "study.rds"` (per-dataset mode only) the study saves
#' the data sets it has finished to that file as it goes (after every
#' round of one chunk per worker).  A study that is
#' interrupted or stopped by an error keeps them there, and its error names
#' the file; the same call after the same `set.seed()` continues from them
#' and ends with the result an uninterrupted run gives.  A checkpoint of
#' other settings or another seed is an error, never silently reused; a
#' larger `nsim` extends a finished study.  The file is left in place.
#' Its directory must exist and be writable: the study checks that before
#' it starts.
#'
#' Every save is written to a temporary file beside the checkpoint
#' (`"<checkpoint>.tmp"` and hexadecimal digits), read back and compared
#' with what was meant to be saved, and only then renamed over the
#' checkpoint: a full disk or a failing write keeps the last good
#' checkpoint, and the study stops with an error that says how many data
#' sets it holds.  A study holds the checkpoint for its run by a lock, the
#' directory `"<checkpoint>.lock"` with the process id and host of the
#' study: a second study on the same checkpoint stops with an error that
#' names them, before it draws anything; a lock whose process no longer
#' runs on this host is taken over, with a message; the lock is removed when
#' the study ends.  The temporary files that a killed run on the same
#' checkpoint left are removed when the next one starts.  A stopped
#' per-dataset study ends with an error of class `"quarvel_study_error"`
#' (and `"interrupt"` when it was interrupted) whose fields `checkpoint`
#' and `kept` (the number of data sets the checkpoint holds) say what is
#' left.
#'
#' @section Robust priors:
#' With `robust = TRUE` every data set is also analysed as
#' [analyse_groups()] analyses it by default: the single priors fitted from
#' their moment starts, then the two-component priors of [robust_priors]
#' (an outlier component of inflated scale, kept where it beats the single
#' prior), and the robust PoHT2 and PoUT2 of every group.  Their power and
#' observed FDR at the levels and along the ranked list, and the groups
#' each robust fit treated as outliers, are the result's `robust`.  The
#' data sets are drawn a second time for it, from the states the study
#' drew them from, and the generator is left where the study without the
#' robust fits leaves it: every other output, the progress file and the
#' streams stay exactly as they are with `robust = FALSE`.  The robust fits
#' cost several times the designed ones (the robust fit of a data set with
#' outliers is the dearest part); they do not trace, their warnings are
#' not shown, and whether each fit was verified is in the result.  A
#' checkpoint keeps the robust results with the data sets, and a study
#' with them pools only with other such studies.
#'
#' @section Size limits:
#' Every study fits the inverse-Wishart prior to each data set, so d is at
#' most 64 and `nreps` within the limits of [fit_invwishart()]; a group's
#' \eqn{n_g d}{n_g * d} values are at most 1e8, and the studies' int-counted
#' storage bounds the number of groups (\eqn{G \max(d^2, 8)}{G * max(d^2, 8)}
#' values) and `nsim` (\eqn{nsim \cdot q}{nsim * q} fitted values, \eqn{q =
#' d(d + 1)/2 + 1}{q = d(d + 1)/2 + 1}).  Larger sizes stop with an error
#' before anything is simulated.  A data set took 0.02 s at d = 2 with
#' 2000 groups, 0.12 s at d = 16 and 1.9 s at d = 32 with 150 groups (one
#' core, the inverse-Wishart model), most of it the inverse-Wishart fit
#' (see [fit_invwishart()] for larger d).
#'
#' @param nsim Number of simulated data sets (a whole number, 0 or more).
#' @param nu The inverse-Wishart parameter \eqn{\nu}{nu}, greater than
#'   \eqn{2d + 2}{2d + 2} (for the mixture, the reference \eqn{\nu}{nu}).
#' @param V The d x d invertible factor whose \eqn{V^\top V}{V'V} is the
#'   Wishart scale of \eqn{\Sigma_g^{-1}}{Sigma_g^-1}; it fixes d.
#' @param w Probability that a group's covariance comes from the second
#'   mixture component, in \[0, 1).
#' @param rho \eqn{(\nu_2 - Q)/(\nu - Q)}{(nu_2 - Q)/(nu - Q)}, positive
#'   and different from `w`; both component \eqn{\nu}{nu}'s must exceed
#'   \eqn{2d + 2}{2d + 2}.
#' @param shape,scale Shape (greater than 1) and scale (positive) of the
#'   inverse-gamma law of the group variances.
#' @param d Dimension of the replicate vectors (inverse-gamma model).
#' @param effects True effect of each group, in units of
#'   \eqn{\delta}{delta}; its length is the number of groups G (at least
#'   2).
#' @param nreps Replicates per group: one count for all groups or one per
#'   group; each at least 2 and greater than d.
#' @param fdr False-discovery levels of the step-up rule, strictly between
#'   0 and 1 (the result's `levels`; its `fdr` is the observed FDR at
#'   each).
#' @param streams `"single"` (one stream for the whole study, as designed)
#'   or `"per-dataset"` (one stream per data set; parallel, resumable); see
#'   the section on random streams.
#' @param chunk_size Data sets per future in the per-dataset mode: `NULL`
#'   (one chunk per worker, shared out as the workers free; with a
#'   checkpoint, ten per worker, larger where a chunk would take less than
#'   a second) or a whole number, at least 1 (each future runs its chunk).
#'   A single-stream study runs in one native call and ignores it, with a
#'   warning.
#' @param checkpoint `NULL`, or the path of a file (an `.rds`) in an
#'   existing, writable directory that keeps the finished data sets of a
#'   per-dataset study; see the section on checkpoints.
#' @param robust `FALSE` (the default) or `TRUE`: also fit the robust
#'   (two-component) priors to every data set and give the robust PoHT2
#'   and PoUT2 their power and FDR; see the section on robust priors.
#' @param fdr_levels Deprecated name of `fdr`, kept for one release with a
#'   warning.
#' @inheritParams fit_invgamma
#' @return An object of class `quarvel_study`, a list with
#'   \describe{
#'   \item{`power`, `fdr`}{levels by statistics: the mean power and the
#'     mean false-discovery proportion (the observed FDR) over the data
#'     sets;}
#'   \item{`power_se`, `fdr_se`}{their Monte Carlo standard errors
#'     (standard deviation over the data sets divided by the square root of
#'     their number);}
#'   \item{`per_dataset`}{`power` and `fdp`: arrays data sets x levels x
#'     statistics, every data set's values;}
#'   \item{`power_curve`, `fdr_curve`}{G by statistics: the means along the
#'     ranked list, row i standing for rejecting the i groups with the
#'     smallest p-values;}
#'   \item{`fits`}{per data set: `iw_theta`, `nu`, `Lambda` (d x d x
#'     nsim), `ig_theta`, `shape`, `scale`;}
#'   \item{`convergence`}{a data frame, one row per data set: each fit's
#'     optimiser code (`iw_code`, `ig_code`; `NA` where not recorded),
#'     attempts, whether it needed a rescue, whether it was verified and
#'     whether it is the infinite-degrees-of-freedom limit, and the last
#'     fit's counts;}
#'   \item{`reliability`}{per prior, the number of data sets whose fit
#'     needed a rescue, could not be verified, or reached the limit;}
#'   \item{`datasets`}{the stream of every data set (`origin`, `index`),
#'     which [c.quarvel_study()] uses to refuse a data set twice;}
#'   \item{`optimiser`}{the last fit's code and counts (`NA` when `nsim` is
#'     0);}
#'   \item{`progress_file`}{the progress file (`NA` when there is none);}
#'   \item{`scaledshape`}{the scaled-shape prior fitted to every data set
#'     (from its moment start and verified, as [fit_scaledshape()] fits
#'     it) and its statistics PoST2 (pooled) and ST2 (classical; see
#'     [scaledshape_statistics()]): `power`, `fdr`, `power_se`, `fdr_se`,
#'     `per_dataset`, `power_curve` and `fdr_curve` as above, for these two
#'     statistics; `fits`, per data set: `theta`, `shape`, `scale`,
#'     `prior_variance`, `R` and its `correlations` (d x d x nsim);
#'     `convergence`, one row per data set: the optimiser's `code`,
#'     `attempts`, `rescued`, `verified`, `infinite` (infinite shape),
#'     `on_bound`; `reliability`: the number of data sets whose fit needed
#'     a rescue, was not verified, is of infinite shape, lies on the
#'     bound.  The fit draws nothing: every other output is what the
#'     study gives without it.}
#'   \item{`robust`}{only with `robust = TRUE`: the robust PoHT2 and PoUT2
#'     (see the section on robust priors): `power`, `fdr`, `power_se`,
#'     `fdr_se`, `per_dataset`, `power_curve` and `fdr_curve` as above for
#'     these two statistics; `fits`, a data frame with one row per data
#'     set and, for the inverse-Wishart (`iw_`) and inverse-gamma (`ig_`)
#'     priors, the number of groups treated as outliers (`outliers`), the
#'     outlier component's probability (`fraction`, 0 where the single
#'     prior was kept) and scale (`scale`, `NA` then), and whether the fits
#'     were `verified`; `mean_outliers`, `with_component` (the data sets
#'     with an outlier component) and `not_verified`, per prior.}
#'   }
#'   and the settings (`model`, `nsim`, `d`, `effects`, `nreps`, `levels`,
#'   `method`, `streams` and the model's parameters).  It has `print`,
#'   `plot` and `c` methods ([study_methods]).
#' @seealso [simulate_invwishart()] for one data set of the same models,
#'   [study_methods], [power_search()].
#' @examples
#' old <- setwd(tempdir())
#' set.seed(5)
#' st <- study_invwishart(nsim = 3, nu = 12, V = diag(2),
#'                        effects = c(rep(0, 45), rep(2, 15)), nreps = 4)
#' st
#' mx <- study_mixture(nsim = 2, nu = 12, V = diag(2), w = 0.3, rho = 2,
#'                     effects = c(rep(0, 45), rep(2, 15)), nreps = 4)
#' ig <- study_invgamma(nsim = 2, shape = 3, scale = 2, d = 2,
#'                      effects = c(rep(0, 45), rep(2, 15)), nreps = 4)
#' unlink(c(st$progress_file, mx$progress_file, ig$progress_file))
#' # one stream per data set: the same results on any future::plan()
#' set.seed(5)
#' a <- study_invwishart(nsim = 4, nu = 12, V = diag(2),
#'                       effects = c(rep(0, 45), rep(2, 15)), nreps = 4,
#'                       streams = "per-dataset", chunk_size = 2)
#' # the robust priors' statistics beside the designed ones
#' rb <- study_invgamma(nsim = 2, shape = 3, scale = 2, d = 1,
#'                      effects = c(rep(0, 45), rep(2, 15)), nreps = 3,
#'                      streams = "per-dataset", robust = TRUE)
#' rb$robust$fdr
#' setwd(old)
#' @name studies
NULL

#' @rdname studies
#' @export
study_invwishart <- function(nsim, nu, V, effects, nreps,
                             fdr = c(0.01, 0.05, 0.1),
                             method = c("BFGS", "Nelder-Mead"), trace = 0,
                             streams = c("single", "per-dataset"),
                             chunk_size = NULL, checkpoint = NULL,
                             robust = FALSE, fdr_levels) {
  if (!missing(fdr_levels))
    fdr <- renamed_levels(fdr_levels, !missing(fdr))
  a <- check_study_common(nsim, effects, fdr, method, trace, streams,
                          chunk_size, checkpoint, robust)
  V <- check_wishart_factor(V)
  d <- nrow(V)
  nu <- check_iw_nu(nu, d)
  nreps <- check_study_groups(nreps, a, d, "V")
  setup <- study_setup("invwishart", a, d, nreps, as.double(nu), V,
                     list(nu = nu, V = V))
  run_study(setup, a)
}

#' @rdname studies
#' @export
study_mixture <- function(nsim, nu, V, w, rho, effects, nreps,
                          fdr = c(0.01, 0.05, 0.1),
                          method = c("BFGS", "Nelder-Mead"), trace = 0,
                          streams = c("single", "per-dataset"),
                          chunk_size = NULL, checkpoint = NULL,
                          robust = FALSE, fdr_levels) {
  if (!missing(fdr_levels))
    fdr <- renamed_levels(fdr_levels, !missing(fdr))
  a <- check_study_common(nsim, effects, fdr, method, trace, streams,
                          chunk_size, checkpoint, robust)
  V <- check_wishart_factor(V)
  d <- nrow(V)
  mix <- check_mixture(nu, w, rho, d)
  nreps <- check_study_groups(nreps, a, d, "V")
  setup <- study_setup("mixture", a, d, nreps, c(mix$nu, mix$w, mix$rho), V,
                     list(nu = mix$nu, V = V, w = mix$w, rho = mix$rho,
                          nu1 = mix$nu1, nu2 = mix$nu2))
  message(sprintf("nu_1=%g, nu_2=%g, nu ?= %g", mix$nu1, mix$nu2,
                  mix$nutilde))
  run_study(setup, a)
}

#' @rdname studies
#' @export
study_invgamma <- function(nsim, shape, scale, d, effects, nreps,
                           fdr = c(0.01, 0.05, 0.1),
                           method = c("BFGS", "Nelder-Mead"), trace = 0,
                           streams = c("single", "per-dataset"),
                           chunk_size = NULL, checkpoint = NULL,
                           robust = FALSE, fdr_levels) {
  if (!missing(fdr_levels))
    fdr <- renamed_levels(fdr_levels, !missing(fdr))
  a <- check_study_common(nsim, effects, fdr, method, trace, streams,
                          chunk_size, checkpoint, robust)
  shape <- check_number(shape, "shape", 1)
  scale <- check_number(scale, "scale", 0)
  d <- check_count(d, "d", 1L)
  nreps <- check_study_groups(nreps, a, d, "d")
  setup <- study_setup("invgamma", a, d, nreps, c(shape, scale), NULL,
                     list(shape = shape, scale = scale))
  run_study(setup, a)
}

# The false-discovery levels under their old name (for one release).  They
# are checked with that name, so that an error quotes what was typed.
renamed_levels <- function(fdr_levels, fdr_given) {
  fdr_levels <- renamed_arg(fdr_levels, "fdr_levels", "fdr", fdr_given)
  check_fdr_levels(fdr_levels, "fdr_levels")
}

# The arguments every study takes, and the files it will write: all
# checked before anything is drawn.
check_study_common <- function(nsim, effects, fdr, method, trace, streams,
                               chunk_size, checkpoint, robust = FALSE) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  streams <- check_choice(streams, "streams", c("single", "per-dataset"))
  if (!is.null(checkpoint)) {
    if (!is.character(checkpoint) || length(checkpoint) != 1L ||
        is.na(checkpoint) || !nzchar(checkpoint))
      stop_arg("checkpoint", "NULL or a single file name")
    if (streams != "per-dataset")
      stop("'checkpoint' needs streams = \"per-dataset\": a single-stream ",
           "study cannot be resumed part-way", call. = FALSE)
  }
  if (!is.null(chunk_size)) {
    chunk_size <- check_count(chunk_size, "chunk_size", 1L)
    if (streams != "per-dataset")
      warning("'chunk_size' needs streams = \"per-dataset\": a ",
              "single-stream study runs in one native call, so it is ",
              "ignored", call. = FALSE)
  }
  a <- list(nsim = check_count(nsim, "nsim", 0L),
            effects = check_finite_vector(effects, "effects", 2L),
            fdr = check_fdr_levels(fdr, "fdr"), method = method,
            trace = check_trace(trace), streams = streams,
            chunk_size = chunk_size, checkpoint = checkpoint,
            robust = check_flag(robust, "robust"))
  check_study_files(streams, checkpoint)
  a
}

# The replicate counts of a study's groups, checked with the sizes the
# study's storage takes; dname: the argument that fixes d.
check_study_groups <- function(nreps, a, d, dname) {
  nreps <- check_study_nreps(nreps, length(a$effects), d)
  check_study_size(a$nsim, length(a$effects), d, dname)
  nreps
}

# Every group enters the inverse-Wishart fit of every data set, so every
# group needs more than d replicates (and at least 2).
check_study_nreps <- function(nreps, G, d) {
  nreps <- check_counts(nreps, "nreps", G, max(2, as.double(d) + 1))
  check_data_size(nreps, d)
  check_mv_reps(nreps, d, "nreps")
}

# The native routines index one group's n_g * d values with ints.
check_data_size <- function(nreps, d) {
  if (max(as.double(nreps)) * d > 1e8)
    stop_arg("nreps", sprintf("at most %.0f replicates per group for d = %d",
                              floor(1e8 / d), d))
  nreps
}

# A study keeps every group's d x d covariance matrix, the fits' q x q
# Hessian and nsim fitted thetas in int-counted storage; a per-data-set
# run also keeps 12 ints and 8 * M sums per data set.
check_study_size <- function(nsim, G, d, dname) {
  check_mv_dim(d, dname)
  per_group <- max(as.double(d) * d, 8)
  check_int_size(G * per_group, "effects", sprintf(
    "of length at most %.0f for d = %d (one group per effect)",
    floor(.Machine$integer.max / per_group), d))
  q <- as.double(d) * (d + 1) / 2 + 1
  check_int_size(nsim * max(q, 12), "nsim", sprintf(
    "at most %.0f for d = %d", floor(.Machine$integer.max / max(q, 12)), d))
}

# The mixture's component parameters, as the native routines derive them,
# with the check value nutilde (nu up to rounding).
check_mixture <- function(nu, w, rho, d) {
  Q <- 2 * d + 2
  nu <- check_number(nu, "nu", Q, expected = sprintf(
    "a single number greater than 2 * d + 2 = %d", as.integer(Q)))
  w <- check_number(w, "w", 0, 1, lower_open = FALSE,
                    expected = "a single probability in [0, 1)")
  rho <- check_number(rho, "rho", 0)
  if (rho == w) stop_arg("rho", "different from 'w'")
  kappa <- nu / Q - 1
  nu1 <- Q * (1 + kappa * (1 - w) / (1 - w / rho))
  nu2 <- Q * (1 + rho * kappa)
  if (!is.finite(nu1) || !is.finite(nu2) || nu1 <= Q || nu2 <= Q)
    stop(sprintf(paste("'w' and 'rho' must give both mixture components a nu",
                       "greater than 2 * d + 2 = %d (they give nu_1 = %g,",
                       "nu_2 = %g); 'rho' must exceed 'w'"), as.integer(Q),
                 nu1, nu2), call. = FALSE)
  nutilde <- Q + 1 / (w / (nu2 - Q) + (1 - w) / (nu1 - Q))
  list(nu = nu, w = w, rho = rho, nu1 = nu1, nu2 = nu2, nutilde = nutilde)
}

#' Draw one data set of a simulation study's model
#'
#' Draws the groups' replicate vectors exactly the way the corresponding
#' study draws each of its data sets (see [studies] for the models), and
#' returns them in a form [analyse_groups()] takes directly: a list of
#' \eqn{n_g \times d}{n_g x d} matrices named `"g1"`, `"g2"`, ..., with the true
#' effects and the model as attributes.  A study draws 8 uniform numbers
#' for its progress file first, so with the same seed its first data set is
#' the one drawn here after `runif(8)`.
#'
#' @inheritParams studies
#' @param nreps Replicates per group (at least 2): one count or one per
#'   group.
#' @return A named list of numeric matrices, with attributes `effects` and
#'   `model`.
#' @examples
#' set.seed(7)
#' dat <- simulate_invwishart(nu = 10, V = diag(2), effects = c(0, 0, 2),
#'                            nreps = 3)
#' dat$g3
#' mx <- simulate_mixture(nu = 10, V = diag(2), w = 0.2, rho = 0.5,
#'                        effects = c(0, 1), nreps = c(3, 5))
#' ig <- simulate_invgamma(shape = 3, scale = 2, d = 1, effects = c(0, 1),
#'                         nreps = 4)
#' @name simulate_data
NULL

#' @rdname simulate_data
#' @export
simulate_invwishart <- function(nu, V, effects, nreps) {
  V <- check_wishart_factor(V)
  d <- nrow(V)
  nu <- check_iw_nu(nu, d)
  effects <- check_finite_vector(effects, "effects", 1L)
  nreps <- check_data_size(check_counts(nreps, "nreps", length(effects), 2L),
                           d)
  simulate_native("invwishart", C_SimOneMVN_IW,
                  list(as.double(nu), as.double(V)), d, nreps, effects)
}

#' @rdname simulate_data
#' @export
simulate_mixture <- function(nu, V, w, rho, effects, nreps) {
  V <- check_wishart_factor(V)
  d <- nrow(V)
  mix <- check_mixture(nu, w, rho, d)
  effects <- check_finite_vector(effects, "effects", 1L)
  nreps <- check_data_size(check_counts(nreps, "nreps", length(effects), 2L),
                           d)
  out <- simulate_native("mixture", C_SimOneMVN_mxIW,
                         list(as.double(mix$nu), as.double(V),
                              c(mix$w, mix$rho)), d, nreps, effects)
  cat("\n")
  out
}

#' @rdname simulate_data
#' @export
simulate_invgamma <- function(shape, scale, d, effects, nreps) {
  shape <- check_number(shape, "shape", 1)
  scale <- check_number(scale, "scale", 0)
  d <- check_count(d, "d", 1L)
  effects <- check_finite_vector(effects, "effects", 1L)
  nreps <- check_data_size(check_counts(nreps, "nreps", length(effects), 2L),
                           d)
  simulate_native("invgamma", C_SimOneNorm_IG, list(shape, scale), d, nreps,
                  effects)
}

simulate_native <- function(model, entry, model_args, d, nreps, effects) {
  simdata <- draw_native(entry, model_args, d, nreps, effects)
  G <- length(effects)
  block <- max(nreps) * d
  out <- lapply(seq_len(G), function(g) {
    vals <- simdata[(g - 1L) * block + seq_len(nreps[g] * d)]
    matrix(vals, nreps[g], d, byrow = TRUE)
  })
  names(out) <- paste0("g", seq_len(G))
  attr(out, "effects") <- effects
  attr(out, "model") <- model
  out
}

# One data set from a native generator, as it lays it out: G blocks of
# max(nreps) * d values, group g's replicate j at (g - 1) * block + (j - 1)
# * d, the unused places of a block zero.
draw_native <- function(entry, model_args, d, nreps, effects) {
  G <- length(effects)
  nmax <- max(nreps)
  check_int_size(as.double(G) * nmax * d, "effects", sprintf(paste(
    "of length at most %.0f for %d replicates of dimension %d (the data set",
    "would have more values than an int can count)"),
    floor(.Machine$integer.max / (as.double(nmax) * d)), nmax, d))
  args <- c(list(entry), model_args,
            list(as.integer(d), nreps, as.integer(G), effects,
                 simdata = double(G * nmax * d)))
  # the generators fit nothing: what fails is the drawing itself (a
  # malformed generator state, memory)
  r <- tryCatch(do.call(.C, args), error = function(e) {
    stop(sprintf("drawing the data set failed: %s", conditionMessage(e)),
         call. = FALSE)
  })
  r$simdata
}
