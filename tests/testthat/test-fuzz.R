# Hostile values through every .C entry, directly and through the R
# functions that reach it: NaN, both infinities, the largest and the
# smallest doubles and negative zero in every double argument, at valid
# sizes.  Nothing may crash (or, in the sanitizer build, draw a report), and
# no call may write past the end of an array (R's own guard, CBoundsCheck,
# is on: it sees over-runs of the small vectors that the sanitizer and
# valgrind cannot).  A direct call gives back arrays of the lengths it was
# handed, leaves the inputs it documents as read-only alone and writes its
# outputs whole; an R function gives a clear error or its documented
# result.

hostile <- c(NaN, Inf, -Inf, 1e308, -1e308, 5e-324, -0)
hostile_names <- c("NaN", "Inf", "-Inf", "1e308", "-1e308", "5e-324", "-0")

# What an output starts as, so that a place the routine did not write shows.
SENTINEL <- -7.25e77
out <- function(n) rep(SENTINEL, n)

# TRUE where x holds exactly v (NaN for NaN, negative zero for -0).
holds <- function(x, v) {
  if (is.nan(v)) return(is.nan(x))
  if (v == 0 && 1 / v < 0) return(!is.na(x) & x == 0 & 1 / x < 0)
  !is.na(x) & x == v
}

# ---------------------------------------------------------------------------
# Fixtures at valid sizes

spd2 <- matrix(c(2, 0.5, 0.5, 1), 2)
spd3 <- matrix(c(4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2), 3)
stack2 <- as.double(array(c(spd2, 2 * spd2, spd2 + diag(2)), c(2, 2, 3)))
V2 <- c(1.2, 0.3, 0, 0.9)
G <- 4L
nreps <- rep(5L, G)
effects <- c(0, 0, 1.5, -2)
levels2 <- c(0.05, 0.1)

fit_args <- function(q, stats, d) {
  list(start = double(q), stats = stats, ngroups = 3L, dim = as.integer(d),
       nreps = c(5L, 6L, 7L), trace = 0L, fmin = out(1), est = out(q),
       fail = 0L, fncount = 0L, grcount = 0L, mask = rep(1L, q),
       method = 1L, gradient = out(q), hessian = out(q * q))
}

study_args <- function(p1, p2, mixpar = NULL) {
  head <- list(trace = 0L, fail = 0L, fncount = 0L, grcount = 0L,
               mask = rep(1L, 4L), method = 1L, nsim = 1L, p1 = p1, p2 = p2,
               dim = 2L, nreps = nreps, ngroups = G, trueeff = effects)
  if (!is.null(mixpar)) head$mixpar <- mixpar
  c(head, list(mvfest = out(4), fest = out(2), fdrlevels = levels2,
               nlevels = 2L, fdrsum = out(16), curvesum = out(8 * G)))
}

simone_args <- function(p1, p2, mixpar = NULL) {
  a <- list(p1 = p1, p2 = p2)
  if (!is.null(mixpar)) a$mixpar <- mixpar
  c(a, list(dim = 2L, nreps = nreps, ngroups = G, trueeff = effects,
            simdata = out(G * 5L * 2L)))
}

# A .C entry: its arguments at valid sizes (named), the read-only inputs
# that must come back unchanged, the outputs that a call on valid inputs
# writes whole, and the double arguments it only writes (poisoning them
# must not matter).  Every other double argument is an input to poison.
entry <- function(args, keep = character(0), filled = character(0),
                  written = filled) {
  list(args = args, keep = keep, filled = filled, written = written)
}

entries <- list(
  chol = entry(list(A = spd2, U = out(4), n = 2L), keep = "A",
               filled = "U"),
  tdet = entry(list(A = spd3, U = out(9), n = 3L, value = out(1)),
               keep = "A", filled = c("U", "value")),
  matinv = entry(list(A = spd3, Ainv = out(9), n = 3L), filled = "Ainv"),
  rowchol = entry(list(A = stack2, U = out(12), nmat = 3L, dim = 2L),
                  keep = "A", filled = "U"),
  rowinv = entry(list(A = stack2, Ainv = out(12), nmat = 3L, dim = 2L),
                 filled = "Ainv"),
  rowprod = entry(list(left = seq(0.5, 9, by = 0.5), right = 18:1 / 7,
                       result = out(12), nmat = 3L, nrow = 2L, ninner = 3L,
                       ncol = 2L), keep = c("left", "right"),
                  filled = "result"),
  rnormn = entry(list(n = 5L, x = out(5)), filled = "x"),
  rnormns = entry(list(n = 5L, x = out(5)), filled = "x"),
  rgamman = entry(list(n = 5L, shape = 2.5, scale = 1.5, x = out(5)),
                  keep = c("shape", "scale"), filled = "x"),
  rgammans = entry(list(n = 5L, shape = 2.5, scale = 1.5, x = out(5)),
                   keep = c("shape", "scale"), filled = "x"),
  rwishart1 = entry(list(nu = 5, d = 2L, V = V2, W = out(4)),
                    keep = c("nu", "V"), filled = "W"),
  rwishart1s = entry(list(nu = 5, d = 2L, V = V2, W = out(4)),
                     keep = c("nu", "V"), filled = "W"),
  trwish1 = entry(list(nu = 5, d = 2L, V = V2, W = out(4)),
                  keep = c("nu", "V"), filled = "W"),
  rwishartn = entry(list(n = 3L, nu = 5, d = 2L, V = V2, layout = 1L,
                         W = out(12)), keep = c("nu", "V"), filled = "W"),
  rwishartns = entry(list(n = 3L, nu = 5, d = 2L, V = V2, layout = 0L,
                          W = out(12)), keep = c("nu", "V"), filled = "W"),
  Fit_F = entry(fit_args(2, c(1.2, 3.4, 2.2), 2), keep = "stats",
                filled = c("fmin", "est", "gradient", "hessian")),
  Fit_MVF = entry(fit_args(4, stack2, 2), keep = "stats",
                  filled = c("fmin", "est", "gradient", "hessian")),
  tloglik = entry(list(par = c(0.3, -0.1, 0.2, 0.4), stats = stack2,
                       ngroups = 3L, dim = 2L, nreps = c(5L, 6L, 7L),
                       value = out(1)), keep = c("par", "stats"),
                  filled = "value"),
  tGloglik = entry(list(par = c(0.3, -0.1, 0.2, 0.4), stats = stack2,
                        ngroups = 3L, dim = 2L, nreps = c(5L, 6L, 7L),
                        gradient = out(4)), keep = c("par", "stats"),
                   filled = "gradient"),
  SimMVN_IW = entry(study_args(9, V2),
                    keep = c("p1", "p2", "trueeff", "fdrlevels"),
                    filled = c("mvfest", "fest", "fdrsum", "curvesum")),
  SimMVN_mxIW = entry(study_args(9, V2, c(0.3, 2)),
                      keep = c("p1", "p2", "trueeff", "mixpar", "fdrlevels"),
                      filled = c("mvfest", "fest", "fdrsum", "curvesum")),
  SimNorm_IG = entry(study_args(3, 2),
                     keep = c("p1", "p2", "trueeff", "fdrlevels"),
                     filled = c("mvfest", "fest", "fdrsum", "curvesum")),
  SimOneMVN_IW = entry(simone_args(9, V2), keep = c("p1", "p2", "trueeff"),
                       filled = "simdata"),
  SimOneMVN_mxIW = entry(simone_args(9, V2, c(0.3, 2)),
                         keep = c("p1", "p2", "mixpar", "trueeff"),
                         filled = "simdata"),
  SimOneNorm_IG = entry(simone_args(3, 2), keep = c("p1", "p2", "trueeff"),
                        filled = "simdata"),
  tmvhyper = entry(list(theta = c(0.3, -0.1, 0.2, 0.4), dim = 2L,
                        nu = out(1), T = out(4), Lambda = out(4)),
                   keep = "theta", filled = c("nu", "T", "Lambda")),
  Fit_verified = entry(list(model = 1L, stats = stack2, ngroups = 3L,
                            dim = 2L, nreps = c(5L, 6L, 7L), trace = 0L,
                            method = 1L, zero_first = 0L, est = out(4),
                            fmin = out(1), gradient = out(4),
                            hessian = out(16), optim = integer(3),
                            outcome = integer(8), limit = out(5)),
                       keep = "stats",
                       filled = c("est", "fmin", "gradient", "hessian")),
  Fit_bounded = entry(list(model = 1L, stats = stack2, ngroups = 3L,
                           dim = 2L, nreps = c(5L, 6L, 7L), trace = 0L,
                           method = 1L, first = 0L, est = out(4),
                           fmin = out(1), gradient = out(4),
                           hessian = out(16), optim = integer(3),
                           outcome = integer(8), limit = out(5),
                           evaluations = integer(2), threads = 1L),
                      keep = "stats",
                      filled = c("est", "fmin", "gradient", "hessian")),
  SimSets = entry(list(model = 1L, modelpar = c(9, 0.3, 2), V = V2,
                       trace = 0L, mask = rep(1L, 4L), method = 1L,
                       nsim = 2L, dim = 2L, nreps = nreps, ngroups = G,
                       trueeff = effects, fdrlevels = levels2, nlevels = 2L,
                       progress = 1L, mvfest = out(8), fest = out(4),
                       fdrsets = out(32), curvesum = out(8 * G),
                       fitinfo = integer(24)),
                  keep = c("modelpar", "V", "trueeff", "fdrlevels"),
                  filled = c("mvfest", "fest", "fdrsets", "curvesum"))
)
# Rows of entries this build does not register are left out.
registered <- names(getDLLRegisteredRoutines("Quarvel")$.C)
entries <- entries[names(entries) %in% registered]

# What the optimisers raise when the objective is not finite at the start;
# no other error may come out of a direct call.
optimiser_errors <- paste("initial value in 'vmmin' is not finite",
                          "function cannot be evaluated at initial parameters",
                          sep = "|")

call_entry <- function(name, args) {
  # R's F distribution warns about the huge degrees of freedom that
  # hostile values give; the warnings are R's and harmless
  quiet <- utils::capture.output(r <- tryCatch(suppressWarnings(
    do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = "Quarvel")))),
    error = function(e) e))
  r
}

double_args <- function(args) names(args)[vapply(args, is.double, NA)]

# ---------------------------------------------------------------------------

test_that("the table covers every registered .C entry", {
  expect_identical(setdiff(registered, names(entries)), character(0))
})

# What is wrong with the result r of a call with args: an error other than
# the optimisers', lengths changed, or a read-only input changed.
# character(0) when nothing is.
result_problems <- function(r, args, e) {
  if (inherits(r, "error")) {
    if (grepl(optimiser_errors, conditionMessage(r))) return(character(0))
    return(paste("error:", conditionMessage(r)))
  }
  found <- character(0)
  if (!identical(lengths(r), lengths(args))) found <- "lengths changed"
  for (k in e$keep)
    if (!identical(r[[k]], args[[k]])) found <- c(found, paste(k, "changed"))
  found
}

test_that("every .C entry writes its outputs whole and keeps its inputs", {
  withr::local_dir(withr::local_tempdir())
  withr::local_options(CBoundsCheck = TRUE)
  set.seed(90)
  for (name in names(entries)) {
    e <- entries[[name]]
    r <- call_entry(name, e$args)
    expect_identical(result_problems(r, e$args, e), character(0), info = name)
    for (k in e$filled)
      expect_false(any(holds(r[[k]], SENTINEL)), info = paste(name, k))
  }
})

test_that("hostile values in any double argument of a .C entry are safe", {
  withr::local_dir(withr::local_tempdir())
  withr::local_options(CBoundsCheck = TRUE)
  for (name in names(entries)) {
    e <- entries[[name]]
    # the call on valid inputs, from a fixed generator state: an output the
    # routine only writes must come out the same whatever was in it before
    set.seed(91)
    reference <- call_entry(name, e$args)
    problems <- character(0)
    for (arg in double_args(e$args)) {
      # every element, and for a longer argument the first one alone
      spans <- if (length(e$args[[arg]]) > 1L) c("all", "first") else "all"
      for (i in seq_along(hostile)) for (span in spans) {
        args <- e$args
        if (span == "all") args[[arg]][] <- hostile[i]
        else args[[arg]][1] <- hostile[i]
        set.seed(91)
        r <- call_entry(name, args)
        found <- result_problems(r, args, e)
        if (arg %in% e$written && !identical(r, reference))
          found <- c(found, "the result depends on what the output held")
        if (length(found))
          problems <- c(problems, sprintf("%s = %s (%s): %s", arg,
                                          hostile_names[i], span, found))
      }
    }
    expect_identical(problems, character(0), info = name)
    unlink(list.files(pattern = "^iterno"))
  }
})

# ---------------------------------------------------------------------------
# The R functions

# x with its first element replaced by v (the shape kept).
with_first <- function(x, v) {
  x[1] <- v
  x
}

dat <- local({
  set.seed(92)
  simulate_invwishart(nu = 10, V = diag(2), effects = rep(c(0, 2), 4),
                      nreps = 4)
})
analysed <- analyse_groups(dat)
long_dat <- data.frame(g = rep(names(dat), each = 4), do.call(rbind, dat))
S3 <- array(c(spd2, 2 * spd2, spd2 + diag(2)), c(2, 2, 3))
eff4 <- c(0, 0, 1, 2)
prior_ss2 <- scaledshape_prior(shape = 2, scale = 1, R = spd2)

# One row per numeric argument of an exported function: a call with the
# hostile value v in that argument, and the class of a documented result.
wrapper_cases <- list(
  list("batch_chol(A)", function(v) batch_chol(with_first(S3, v)), "array"),
  list("batch_inv(A)", function(v) batch_inv(with_first(S3, v)), "array"),
  list("batch_prod(left)", function(v) batch_prod(with_first(S3, v), S3), "array"),
  list("batch_prod(right)", function(v) batch_prod(S3, with_first(S3, v)), "array"),
  list("batch_prod_rows(left)", function(v) batch_prod_rows(
    with_first(matrix(1:8 / 3, 2), v), matrix(1:4 / 5, 2), 2, 2, 1), "matrix"),
  list("batch_prod_rows(nrow)", function(v) batch_prod_rows(
    matrix(1:8 / 3, 2), matrix(1:4 / 5, 2), v, 2, 1), "matrix"),
  list("rwishart_array(n)", function(v) rwishart_array(v, 5, scale = spd2), "array"),
  list("rwishart_array(df)", function(v) rwishart_array(2, v, scale = spd2), "array"),
  list("rwishart_array(scale)", function(v) rwishart_array(2, 5, scale = with_first(spd2, v)), "array"),
  list("rwishart_array(factor)", function(v) rwishart_array(2, 5, factor = with_first(spd2, v)), "array"),
  list("fit_invgamma(ss)", function(v) fit_invgamma(with_first(c(1.2, 3.4, 2.2), v), 5, 2), "quarvel_prior"),
  list("fit_invgamma(n)", function(v) fit_invgamma(c(1.2, 3.4, 2.2), v, 2), "quarvel_prior"),
  list("fit_invgamma(d)", function(v) fit_invgamma(c(1.2, 3.4, 2.2), 5, v), "quarvel_prior"),
  list("fit_invgamma(trace)", function(v) fit_invgamma(c(1.2, 3.4, 2.2), 5, 2, trace = v), "quarvel_prior"),
  list("fit_invwishart(S)", function(v) fit_invwishart(with_first(S3, v), 5), "quarvel_prior"),
  list("fit_invwishart(n)", function(v) fit_invwishart(S3, c(5, v, 6)), "quarvel_prior"),
  list("invgamma_prior(shape)", function(v) invgamma_prior(v, 1), "quarvel_prior"),
  list("invgamma_prior(scale)", function(v) invgamma_prior(2, v), "quarvel_prior"),
  list("invwishart_prior(nu)", function(v) invwishart_prior(v, spd2), "quarvel_prior"),
  list("invwishart_prior(Lambda)", function(v) invwishart_prior(10, with_first(spd2, v)), "quarvel_prior"),
  list("group_summaries(x)", function(v) group_summaries(
    replace(dat, 1, list(with_first(dat[[1]], v)))), "quarvel_summaries"),
  list("analyse_groups(x list)", function(v) analyse_groups(
    replace(dat, 2, list(with_first(dat[[2]], v)))), "quarvel_analysis"),
  list("analyse_groups(x frame)", function(v) analyse_groups(
    within(long_dat, X2[3] <- v), group = "g"), "quarvel_analysis"),
  list("analyse_groups(x matrix)", function(v) analyse_groups(
    with_first(as.matrix(long_dat[, -1]), v), group = long_dat$g), "quarvel_analysis"),
  list("analyse_groups(prior_iw)", function(v) analyse_groups(
    dat, prior_iw = list(nu = v, Lambda = diag(2))), "quarvel_analysis"),
  list("analyse_groups(prior_ig)", function(v) analyse_groups(
    dat, prior_ig = list(shape = 2, scale = v)), "quarvel_analysis"),
  list("analyse_groups(prior_ss R)", function(v) analyse_groups(
    dat, prior_ss = replace(prior_ss2, "R", list(with_first(prior_ss2$R, v)))),
    "quarvel_analysis"),
  list("analyse_groups(prior_ss shape)", function(v) analyse_groups(
    dat, prior_ss = replace(prior_ss2, "shape", list(v))), "quarvel_analysis"),
  list("summary(analysis, fdr)", function(v) summary(
    analysed, fdr = c(0.05, v)), "summary.quarvel_analysis"),
  list("top_groups(n)", function(v) top_groups(analysed, n = v), "data.frame"),
  list("top_groups(fdr)", function(v) top_groups(analysed, fdr = v), "data.frame"),
  list("study_invwishart(nsim)", function(v) study_invwishart(v, 10, V2m, eff4, 5), "quarvel_study"),
  list("study_invwishart(nu)", function(v) study_invwishart(1, v, V2m, eff4, 5), "quarvel_study"),
  list("study_invwishart(V)", function(v) study_invwishart(1, 10, with_first(V2m, v), eff4, 5), "quarvel_study"),
  list("study_invwishart(effects)", function(v) study_invwishart(1, 10, V2m, with_first(eff4, v), 5), "quarvel_study"),
  list("study_invwishart(nreps)", function(v) study_invwishart(1, 10, V2m, eff4, c(5, v, 5, 5)), "quarvel_study"),
  list("study_invwishart(fdr)", function(v) study_invwishart(1, 10, V2m, eff4, 5, fdr = c(0.1, v)), "quarvel_study"),
  list("study_invwishart(chunk_size)", function(v) study_invwishart(2, 10, V2m, eff4, 5, streams = "per-dataset", chunk_size = v), "quarvel_study"),
  list("study_invwishart(nsim, per data set)", function(v) study_invwishart(v, 10, V2m, eff4, 5, streams = "per-dataset"), "quarvel_study"),
  list("study_mixture(w)", function(v) study_mixture(1, 10, V2m, v, 2, eff4, 5), "quarvel_study"),
  list("study_mixture(rho)", function(v) study_mixture(1, 10, V2m, 0.3, v, eff4, 5), "quarvel_study"),
  list("study_invgamma(shape)", function(v) study_invgamma(1, v, 2, 2, eff4, 5), "quarvel_study"),
  list("study_invgamma(scale)", function(v) study_invgamma(1, 3, v, 2, eff4, 5), "quarvel_study"),
  list("study_invgamma(d)", function(v) study_invgamma(1, 3, 2, v, eff4, 5), "quarvel_study"),
  list("power_search(lower)", function(v) search_nreps(lower = v, upper = 6), "quarvel_power"),
  list("power_search(upper)", function(v) search_nreps(lower = 3, upper = v), "quarvel_power"),
  list("power_search(target)", function(v) search_nreps(lower = 3, upper = 6, target = v), "quarvel_power"),
  list("power_search(fdr)", function(v) search_nreps(lower = 3, upper = 6, fdr = v), "quarvel_power"),
  list("power_search(nsim)", function(v) search_nreps(lower = 3, upper = 6, nsim = v), "quarvel_power"),
  list("power_search(chunk_size)", function(v) search_nreps(lower = 3, upper = 6, chunk_size = v), "quarvel_power"),
  list("power_search(effect upper)", function(v) search_effect(upper = v), "quarvel_power"),
  list("power_search(tol)", function(v) search_effect(upper = 4, tol = v), "quarvel_power"),
  list("simulate_invwishart(nu)", function(v) simulate_invwishart(v, V2m, eff4, 3), "list"),
  list("simulate_invwishart(V)", function(v) simulate_invwishart(10, with_first(V2m, v), eff4, 3), "list"),
  list("simulate_invwishart(effects)", function(v) simulate_invwishart(10, V2m, with_first(eff4, v), 3), "list"),
  list("simulate_mixture(w)", function(v) simulate_mixture(10, V2m, v, 2, eff4, 3), "list"),
  list("simulate_mixture(rho)", function(v) simulate_mixture(10, V2m, 0.3, v, eff4, 3), "list"),
  list("simulate_invgamma(shape)", function(v) simulate_invgamma(v, 2, 2, eff4, 3), "list"),
  list("simulate_invgamma(scale)", function(v) simulate_invgamma(3, v, 2, eff4, 3), "list"),
  list("simulate_invgamma(nreps)", function(v) simulate_invgamma(3, 2, 2, eff4, c(3, v, 3, 3)), "list")
)
V2m <- matrix(V2, 2)

# Short power searches over the replicates and over the effect size.
search_nreps <- function(..., nsim = 2) {
  power_search("invwishart", nu = 10, V = V2m, effects = eff4,
               vary = "nreps", nsim = nsim, nsim_final = 2, ...)
}
search_effect <- function(...) {
  power_search("invwishart", nu = 10, V = V2m, effects = eff4, nreps = 4,
               vary = "effect", lower = 0.5, nsim = 2, nsim_final = 2, ...)
}

# A clear error names the argument it refuses, or says which fit or study
# stopped and why.
clear_error <- paste0("^'[A-Za-z_.]+'|^the (study|inverse-Wishart fit|",
                      "inverse-gamma fit) |^give exactly one")

test_that("hostile values through the R functions: a clear error or a result", {
  withr::local_dir(withr::local_tempdir())
  withr::local_options(CBoundsCheck = TRUE)
  set.seed(93)
  problems <- character(0)
  for (cs in wrapper_cases) {
    for (i in seq_along(hostile)) {
      quiet <- utils::capture.output(r <- tryCatch(
        suppressMessages(suppressWarnings(cs[[2]](hostile[i]))),
        error = function(e) e))
      bad <- if (inherits(r, "error")) {
        if (!grepl(clear_error, conditionMessage(r)))
          paste("unclear error:", conditionMessage(r))
      } else if (!inherits(r, cs[[3]])) {
        paste("a result of class", paste(class(r), collapse = "/"))
      }
      if (!is.null(bad))
        problems <- c(problems, sprintf("%s = %s: %s", cs[[1]],
                                        hostile_names[i], bad))
    }
    unlink(list.files(pattern = "^iterno"))
  }
  expect_identical(problems, character(0))
})
