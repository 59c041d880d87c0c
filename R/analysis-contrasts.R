# Designed experiments: every group's unit vectors regressed on one design,
# the priors fitted to the residual matrices, and for every contrast of
# the coefficients (and for several at once) the moderated statistics.

# The statistics of a contrast: those of analyse_groups(), of the three
# prior families.
contrast_stat_names <- c("PoHT2", "HT2", "PoUT2", "UT2", "PoST2", "ST2")

# The joint tests' statistics: the moderated and classical Wilks tests, the
# pooled and classical common-variance F tests and their scaled-shape
# forms.
joint_stat_names <- c("PoWilks", "Wilks", "PoUF", "UF", "PoSF", "SF")

#' Moderated multivariate tests of contrasts of a linear model
#'
#' The designed-experiment road of [analyse_groups()], in the manner of
#' limma's `lmFit()`, `contrasts.fit()` and `eBayes()`, for the whole
#' d-vector of every group at once.  Each replicate unit (a subject, an
#' animal) gives one d-vector per group (gene); the units' design matrix
#' \eqn{X}{X} (n x p, one row per unit) is shared by all groups, and
#' \eqn{Y_g = X B_g + E_g}{Y_g = X B_g + E_g} with the rows of
#' \eqn{E_g}{E_g} independent \eqn{N_d(0, \Sigma_g)}{N_d(0, Sigma_g)}.
#' Per group: the coefficients \eqn{\hat B_g}{B_g}, the residual matrix of
#' sums of squares and products \eqn{W_g}{W_g} with \eqn{k_g = n_g -
#' p}{k_g = n_g - p} residual degrees of freedom, \eqn{SS_g =
#' \mathrm{tr}(W_g)}{SS_g = tr(W_g)}, and for a contrast \eqn{c}{c} its
#' estimate \eqn{\hat c_g = \hat B_g^\top c}{c_g = B_g' c} with unscaled
#' variance \eqn{v_g = c^\top (X_g^\top X_g)^{-1} c}{v_g = c' (X_g' X_g)^-1
#' c}.  Given \eqn{\Sigma_g}{Sigma_g}, \eqn{W_g}{W_g} is Wishart with
#' \eqn{k_g}{k_g} degrees of freedom, so both priors are fitted as
#' [analyse_groups()] fits them, with \eqn{S_g = W_g / k_g}{S_g = W_g / k_g}
#' and \eqn{k_g}{k_g} in place of \eqn{n_g - 1}{n_g - 1}; one fit serves
#' every contrast.
#'
#' For each contrast, with \eqn{Q = \hat c_g^\top A^{-1} \hat c_g}{Q = c_g'
#' A^-1 c_g}:
#' \describe{
#'   \item{PoHT2}{\eqn{A = W_g + \Lambda}{A = W_g + Lambda}: \eqn{(Q/v_g)
#'     f_2/d}{(Q / v_g) f2 / d} on \eqn{F(d, f_2)}{F(d, f2)}, \eqn{f_2 = k_g
#'     + \nu - 2d}{f2 = k_g + nu - 2d}.}
#'   \item{HT2}{\eqn{A = W_g}{A = W_g}, \eqn{f_2 = k_g - d + 1}{f2 = k_g - d
#'     + 1}; for two arms the two-sample Hotelling \eqn{T^2}{T^2} with pooled
#'     covariance.}
#'   \item{PoUT2}{\eqn{(\|\hat c_g\|^2 / v_g) / (SS_g + 2b) \cdot
#'     f_2/d}{(|c_g|^2 / v_g) / (SS_g + 2b) f2 / d} on \eqn{F(d, f_2)}{F(d,
#'     f2)}, \eqn{f_2 = d k_g + 2a}{f2 = d k_g + 2a}; for d = 1 the square of
#'     limma's moderated t.}
#'   \item{UT2}{the same with \eqn{SS_g}{SS_g} alone, \eqn{f_2 = d k_g}{f2 =
#'     d k_g}.}
#'   \item{PoST2, ST2}{the scaled-shape statistics of [analyse_groups()]
#'     with \eqn{\hat c_g}{c_g} for the mean, \eqn{1/v_g}{1 / v_g} for
#'     \eqn{n_g}{n_g} and \eqn{W_g}{W_g}, \eqn{k_g}{k_g} for the group's
#'     scatter: \eqn{(\hat c_g^\top R^{-1} \hat c_g / (v_g d)) / ((t_g + 2b) /
#'     (d k_g + 2a))}{(c_g' R^-1 c_g / (v_g d)) / ((t_g + 2b) / (d k_g +
#'     2a))}, \eqn{t_g = \mathrm{tr}(R^{-1} W_g)}{t_g = tr(R^-1 W_g)}.}
#' }
#' With the intercept-only design `~ 1` and its one coefficient as the
#' contrast these are the statistics of [analyse_groups()].  With a prior
#' of infinite df its mean covariance (variance) stands for the covariance
#' and the law is \eqn{F(d, \infty)}{F(d, Inf)}.
#'
#' The joint test of several contrasts (a p x r matrix \eqn{C}{C}: does any
#' of them differ from zero?) uses \eqn{H_g = (C^\top \hat B_g)^\top
#' [C^\top (X_g^\top X_g)^{-1} C]^{-1} (C^\top \hat B_g)}{H_g = (C' B_g)'
#' [C' (X_g' X_g)^-1 C]^-1 (C' B_g)}:
#' \describe{
#'   \item{PoWilks}{the moderated Wilks statistic \eqn{|W_g + \Lambda| / |W_g
#'     + \Lambda + H_g|}{|W_g + Lambda| / |W_g + Lambda + H_g|} (column
#'     `PoWilks_lambda`), which is Wilks\eqn{(d, m, r)}{(d, m, r)} with
#'     \eqn{m = k_g + \nu - d - 1}{m = k_g + nu - d - 1}, as Rao's F (column
#'     `PoWilks`), the F form of [stats::summary.manova()]: exact when
#'     \eqn{\min(d, r) \le 2}{min(d, r) <= 2}, an approximation otherwise.
#'     With infinite \eqn{\nu}{nu}: \eqn{\mathrm{tr}(\Sigma^{-1} H_g) /
#'     (dr)}{tr(Sigma^-1 H_g) / (d r)} on \eqn{F(dr, \infty)}{F(d r, Inf)}.}
#'   \item{Wilks}{the classical Wilks test, \eqn{W_g}{W_g} alone and \eqn{m =
#'     k_g}{m = k_g}: that of `summary(manova(...), test = "Wilks")`.}
#'   \item{PoUF}{\eqn{(\mathrm{tr}(H_g) / (dr)) / ((SS_g + 2b) / (d k_g +
#'     2a))}{(tr(H_g) / (d r)) / ((SS_g + 2b) / (d k_g + 2a))} on \eqn{F(dr,
#'     d k_g + 2a)}{F(d r, d k_g + 2a)}; for d = 1 limma's moderated F.}
#'   \item{UF}{the same with \eqn{SS_g / (d k_g)}{SS_g / (d k_g)}.}
#'   \item{PoSF, SF}{the scaled-shape forms of PoUF and UF, with
#'     \eqn{\mathrm{tr}(R^{-1} H_g)}{tr(R^-1 H_g)} and \eqn{t_g =
#'     \mathrm{tr}(R^{-1} W_g)}{t_g = tr(R^-1 W_g)} in place of
#'     \eqn{\mathrm{tr}(H_g)}{tr(H_g)} and \eqn{SS_g}{SS_g}.}
#' }
#' With one contrast the joint tests are PoHT2, HT2, PoUT2, UT2, PoST2 and
#' ST2.  The
#' joint test takes a basis of the contrasts' span: linearly dependent
#' contrasts (all pairwise differences of three arms) give the test of the
#' independent ones.
#'
#' Missing values: a unit with a missing coordinate leaves that group, its
#' design row dropping for that group alone (\eqn{X_g}{X_g}, \eqn{n_g}{n_g},
#' \eqn{k_g}{k_g}, \eqn{v_g}{v_g} are per group).  A group whose complete
#' units leave the design without full rank, or with no residual degrees of
#' freedom, gets `NA` statistics; one with \eqn{k_g < d}{k_g < d} or a
#' singular \eqn{W_g}{W_g} is left out of the inverse-Wishart fit and gets
#' `NA` for HT2 and Wilks, one with \eqn{SS_g = 0}{SS_g = 0} is left out of
#' the inverse-gamma fit and gets `NA` for UT2 and UF; warnings count them
#' and `print` shows the counts.
#'
#' @param x The groups' unit vectors: a features x samples matrix or a
#'   container (`SummarizedExperiment`, `ExpressionSet`, limma `EList`) with
#'   `unit` and `condition` (see [replicate_vectors()]), the result of
#'   [replicate_vectors()], or a list of per-group matrices (units x d),
#'   each with the same units as rows in the same order.
#' @param design A formula on the unit table (`~ arm`, `~ arm + age`), whose
#'   columns are those of the sample table collapsed to one row per unit
#'   (each variable the formula uses must be constant within a unit), or a
#'   numeric matrix with one row per unit, its row names the units (without
#'   row names, the rows are taken in the units' order), its column names
#'   the coefficients.  Of full column rank, with fewer coefficients than
#'   units.
#' @param contrasts What to test: coefficient names; strings in the style
#'   of limma's `makeContrasts()` such as `"armB - armA"` or `"(armB +
#'   armC)/2 - armA"` (linear combinations of coefficient names with
#'   numbers, `+`, `-`, `*`, `/` and parentheses; non-syntactic names in
#'   backquotes), named to name the contrasts; a contrast matrix (p x r,
#'   its row names coefficients, rows left out count as 0); or a numeric
#'   vector of one weight per coefficient.  By default every coefficient
#'   but the intercept (the intercept when it is the only one).
#' @param unit,condition,baseline,assay For a features x samples matrix or
#'   a container: as for [replicate_vectors()].
#' @param samples The sample table (one row per sample) for `unit`,
#'   `condition` and the formula's variables; for a container its own by
#'   default; for the result of [replicate_vectors()] one row per column of
#'   its matrix.  For a list input, the unit table itself: one row per unit,
#'   matched by row names when they are the units.
#' @param prior_iw,prior_ig,prior_ss Priors to use instead of fitting them,
#'   as for [analyse_groups()] (the scaled-shape prior is fitted to the
#'   groups of the inverse-Wishart fit).
#' @param joint Whether to compute the joint test of all the contrasts: by
#'   default when there are several.
#' @param robust `TRUE` (the default, as in [analyse_groups()]) lets the
#'   fitted inverse-Wishart, inverse-gamma and scaled-shape priors have an
#'   outlier component for hypervariable groups ([robust_priors]); each
#'   contrast's PoHT2, PoUT2 and PoST2 then follow the two-component law
#'   there, on the group's residual df, and so do the joint tests: given
#'   the group's residual spread their p-value is the mixture, with its
#'   posterior weights, of the components' p-values (exact for PoUF and
#'   PoSF; PoWilks takes Rao's F in each component).  The tables' columns
#'   `outlier_iw`, `outlier_ig` and `outlier_ss` say which groups were
#'   more likely outliers than not.
#' @inheritParams fit_invgamma
#' @return An object of class `quarvel_contrasts`: a list with `tables`, one
#'   table per contrast shaped as the table of [analyse_groups()] (`group`,
#'   the annotation, `nreps` the units used, `df_residual` \eqn{k_g}{k_g},
#'   the contrast's estimate in the mean columns `mean_<condition>`,
#'   `AveExpr` for a features x samples input, `effect` and every statistic
#'   with `_pval` and `_adj`, BH within the contrast); `joint` (`NULL`, or
#'   the table of the joint tests: `PoWilks_lambda`, `Wilks_lambda` and for
#'   each of PoWilks, Wilks, PoUF and UF the statistic on the F scale, its
#'   p-value and adjusted p-value); `contrasts` (the p x r contrast matrix),
#'   `joint_contrasts` (the contrasts of the joint test's basis), `design`
#'   (the units' design matrix), `coefficients` (G x d x p),
#'   `residual_df` (\eqn{k_g}{k_g}, `NA` where the design lost rank),
#'   `unscaled` (G x r, \eqn{v_g}{v_g}), `prior_iw`, `prior_ig` (whose
#'   `residual_df` is the sum of \eqn{d k_g}{d k_g} over the groups fitted),
#'   `in_fit_iw`, `in_fit_ig`, `variances` (the diagonals of
#'   \eqn{W_g/k_g}{W_g / k_g}), `ss`, `conditions`, `annotation`,
#'   `label_column`, `d`, `ngroups` and `missing` (counts of the unit
#'   vectors dropped, the groups whose design lost rank, those without
#'   residual df, and those left out of each fit).  See [contrast_methods]
#'   for its methods and [contrast_analysis()] for one contrast as an
#'   analysis.
#' @seealso [analyse_groups()] for the one-sample question,
#'   [contrast_methods], [contrast_analysis()].
#' @examples
#' set.seed(8)
#' G <- 320
#' arm <- rep(c("A", "B"), each = 4)
#' effects <- c(rep(0, 290), rep(2, 30))
#' x <- lapply(seq_len(G), function(g) {
#'   y <- matrix(rnorm(8 * 2), 8, 2)
#'   y[arm == "B", ] <- y[arm == "B", ] + effects[g]
#'   y
#' })
#' units <- data.frame(arm = arm)
#' res <- analyse_contrasts(x, ~ arm, "armB", samples = units)
#' res
#' top_groups(res, n = 5)
#' # three arms: two contrasts and their joint test
#' units3 <- data.frame(arm = rep(c("A", "B", "C"), c(3, 3, 2)))
#' res3 <- analyse_contrasts(x, ~ 0 + arm, c("armB - armA", "armC - armA"),
#'                           samples = units3)
#' summary(res3)
#' top_groups(res3, n = 3, contrast = "joint")
#' @export
analyse_contrasts <- function(x, design, contrasts = NULL, unit = NULL,
                              condition = NULL, baseline = NULL,
                              samples = NULL, assay = NULL, prior_iw = NULL,
                              prior_ig = NULL, prior_ss = NULL, joint = NULL,
                              method = c("BFGS", "Nelder-Mead"), trace = 0,
                              robust = TRUE) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  trace <- check_trace(trace)
  robust <- check_flag(robust, "robust")
  if (missing(design))
    stop_arg("design", "given: a formula on the unit table or a matrix")
  input <- contrast_input(x, unit, condition, baseline, samples, assay)
  X <- unit_design(design, input)
  C <- contrast_matrix(contrasts, colnames(X))
  joint <- if (is.null(joint)) ncol(C) > 1L else check_flag(joint, "joint")
  Cj <- if (joint) joint_basis(C) else NULL
  d <- input$gl$d
  prior_iw <- check_prior_arg(prior_iw, "prior_iw", "invwishart", d)
  prior_ig <- check_prior_arg(prior_ig, "prior_ig", "invgamma", d)
  prior_ss <- check_shape_prior_arg(prior_ss, d)
  pass <- design_fits(input$gl, X, C, Cj)
  check_design_range(pass, d)
  fits <- fit_design_priors(pass, d, list(iw = prior_iw, ig = prior_ig,
                                        ss = prior_ss), method, trace,
                            robust)
  contrast_result(input, X, C, Cj, pass, fits)
}

# ---------------------------------------------------------------------------
# Input: the unit vectors and the unit table
# ---------------------------------------------------------------------------

# The groups' unit vectors (gl: a quarvel_vectors or quarvel_list), the
# unit labels and a function giving the unit table (NULL without one), read
# only when the design's formula needs it.
contrast_input <- function(x, unit, condition, baseline, samples, assay) {
  design_args <- !is.null(unit) || !is.null(condition) ||
    !is.null(baseline) || !is.null(assay)
  if (inherits(x, "quarvel_vectors")) {
    if (design_args)
      stop(paste("'x' holds replicate vectors already: give no 'unit',",
                 "'condition', 'baseline' or 'assay'"), call. = FALSE)
    return(list(gl = x, units = x$units, unit_table = function() {
      if (is.null(samples)) return(NULL)
      if (!is.data.frame(samples) || nrow(samples) != ncol(x$x))
        stop_arg("samples", sprintf(
          "a data frame with one row per sample (%d)", ncol(x$x)))
      units_of_samples(x, matched_samples(samples, colnames(x$x)))
    }))
  }
  container <- inherits(x, c("SummarizedExperiment", "eSet", "EList"))
  if (container || is.matrix(x)) {
    if (is.null(unit) || is.null(condition))
      stop(paste("a features x samples matrix or a container needs 'unit'",
                 "and 'condition' (the replicate unit and the condition of",
                 "each sample)"), call. = FALSE)
    gl <- replicate_vectors(x, unit, condition, baseline, samples, assay)
    return(list(gl = gl, units = gl$units, unit_table = function() {
      tab <- if (!is.null(samples)) samples else container_samples(x)
      if (is.null(tab) || nrow(tab) != ncol(gl$x)) return(NULL)
      # replicate_vectors() has said how the rows were matched
      tab <- suppressMessages(matched_samples(
        tab, colnames(gl$x),
        by_position = is.null(samples) && inherits(x, "EList")))
      units_of_samples(gl, tab)
    }))
  }
  if (is.list(x) && !is.data.frame(x)) {
    if (design_args)
      stop(paste("'unit', 'condition', 'baseline' and 'assay' are not used",
                 "when 'x' is a list of matrices (its rows are the units)"),
           call. = FALSE)
    gl <- list_group_data(x)
    units <- list_units(gl$mats)
    return(list(gl = gl, units = units,
                unit_table = function() list_unit_table(samples, units)))
  }
  stop_arg("x", paste("a features x samples matrix or a container with",
                      "'unit' and 'condition', the result of",
                      "replicate_vectors(), or a list of units x d matrices"))
}

# A container's sample table as a data frame.
container_samples <- function(x) {
  tab <- if (inherits(x, "SummarizedExperiment"))
    SummarizedExperiment::colData(x)
  else if (inherits(x, "eSet")) Biobase::pData(x)
  else x$targets
  if (is.null(tab)) NULL else as.data.frame(tab)
}

# The units of a list input: its matrices' rows, the same in each.
list_units <- function(mats) {
  n <- vapply(mats, NROW, integer(1))
  if (any(n != n[1]))
    stop_arg("x", sprintf(paste(
      "a list of matrices with one row per unit, the same units in each",
      "(element %d has %d rows, the first %d)"), which(n != n[1])[1],
      n[n != n[1]][1], n[1]))
  units <- rownames(mats[[1]])
  if (is.null(units)) return(as.character(seq_len(n[1])))
  for (g in seq_along(mats)) {
    other <- rownames(mats[[g]])
    if (!is.null(other) && !identical(other, units))
      stop_arg("x", sprintf(paste(
        "a list of matrices with the same units as rows, in the same order",
        "(element %d names its rows otherwise)"), g))
  }
  units
}

# The unit table of a list input: `samples`, one row per unit.
list_unit_table <- function(samples, units) {
  if (is.null(samples)) return(NULL)
  if (!is.data.frame(samples) || nrow(samples) != length(units))
    stop_arg("samples", sprintf(paste(
      "for a list input, the unit table: a data frame with one row per",
      "unit (%d)"), length(units)))
  rows <- match(units, rownames(samples))
  if (!anyNA(rows)) samples <- samples[rows, , drop = FALSE]
  rownames(samples) <- units
  samples
}

# The sample table (rows in the columns' order) with each unit's sample
# columns, for unit_table_of() to collapse to one row per unit: only the
# variables the design uses, which must agree across a unit's samples.
units_of_samples <- function(gl, tab) {
  structure(list(samples = tab, columns = cbind(gl$columns,
                                                gl$baseline_columns),
                 units = gl$units), class = "quarvel_sample_units")
}

# The unit table of the variables `vars`.
unit_table_of <- function(input, vars) {
  tab <- input$unit_table()
  if (is.null(tab)) {
    if (length(vars) == 0L)
      return(data.frame(row.names = input$units))
    stop_arg("design", sprintf(paste(
      "a formula on the unit table, which needs a sample table ('samples',",
      "or a container's own) for %s; or give a design matrix with one row",
      "per unit"), quote_names(vars)))
  }
  if (!inherits(tab, "quarvel_sample_units")) {
    check_design_vars(vars, names(tab), "the unit table")
    return(tab[vars])
  }
  check_design_vars(vars, names(tab$samples), "the sample table")
  cols <- tab$columns
  # each unit's first sample stands for it; every other must agree
  first <- apply(cols, 1L, function(r) r[!is.na(r)][1L])
  out <- data.frame(row.names = tab$units)
  for (v in vars) {
    values <- tab$samples[[v]]
    ref <- values[first]
    for (j in seq_len(ncol(cols))) {
      s <- cols[, j]
      have <- !is.na(s)
      same <- (is.na(values[s]) & is.na(ref)) |
        (!is.na(values[s]) & !is.na(ref) &
           as.character(values[s]) == as.character(ref))
      bad <- have & !same
      if (any(bad))
        stop_arg("design", sprintf(paste(
          "a formula on variables constant within each unit ('%s' differs",
          "between the samples of unit '%s')"), v, tab$units[which(bad)[1]]))
    }
    out[[v]] <- if (is.factor(ref)) droplevels(ref) else ref
  }
  out
}

check_design_vars <- function(vars, have, where) {
  missing <- setdiff(vars, have)
  if (length(missing) > 0L)
    stop_arg("design", sprintf(
      "a formula on columns of %s (%s is not one; it has %s)", where,
      quote_names(missing),
      if (length(have)) quote_names(have) else "no columns"))
}

# ---------------------------------------------------------------------------
# The design matrix and the contrasts
# ---------------------------------------------------------------------------

# The units' design matrix, rows in the units' order, checked: finite,
# more units than coefficients, full column rank.
unit_design <- function(design, input) {
  units <- input$units
  n <- length(units)
  if (inherits(design, "formula")) {
    tab <- unit_table_of(input, all.vars(design))
    mf <- stats::model.frame(design, data = tab, na.action = stats::na.pass)
    X <- stats::model.matrix(design, mf)
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    rownames(X) <- units
  } else if (is.numeric(design) && is.matrix(design)) {
    X <- design
    if (!is.null(rownames(X))) {
      rows <- match(units, rownames(X))
      if (nrow(X) != n || anyNA(rows))
        stop_arg("design", sprintf(paste(
          "a matrix whose rows are the units (%s), by their row names"),
          quote_names(units)))
      X <- X[rows, , drop = FALSE]
    } else if (nrow(X) != n) {
      stop_arg("design", sprintf(paste(
        "a matrix with one row per unit (%d), or row names that are the",
        "units"), n))
    }
    rownames(X) <- units
    if (is.null(colnames(X))) colnames(X) <- paste0("coef", seq_len(ncol(X)))
  } else {
    stop_arg("design", "a formula on the unit table or a numeric matrix")
  }
  storage.mode(X) <- "double"
  check_unit_design(X, n)
  X
}

check_unit_design <- function(X, n) {
  p <- ncol(X)
  cn <- colnames(X)
  if (p < 1L) stop_arg("design", "a design with at least one coefficient")
  if (anyNA(cn) || any(cn == "") || anyDuplicated(cn))
    stop_arg("design", "a matrix with distinct column names")
  if (anyNA(X) || !all(is.finite(X))) {
    bad <- which(rowSums(!is.finite(X)) > 0)[1]
    stop_arg("design", sprintf(paste(
      "free of missing and infinite values (unit '%s' has one; a unit",
      "with an unknown covariate must be left out)"), rownames(X)[bad]))
  }
  if (n <= p)
    stop_arg("design", sprintf(paste(
      "a design with fewer coefficients (%d) than units (%d), to leave",
      "residual degrees of freedom"), p, n))
  q <- qr(X, tol = LM_RANK_TOLERANCE)
  if (q$rank < p)
    stop_arg("design", sprintf(paste(
      "of full column rank: %s %s a linear combination of the other",
      "columns"), quote_names(cn[q$pivot[(q$rank + 1L):p]]),
      if (p - q$rank == 1L) "is" else "are"))
  invisible(X)
}

# The tolerance of the native factor (LM_RANK_TOLERANCE in linmodel.h).
LM_RANK_TOLERANCE <- 1e-7

# The contrasts as a p x r matrix, rows the coefficients, columns named.
contrast_matrix <- function(contrasts, coefs) {
  p <- length(coefs)
  if (is.null(contrasts)) {
    contrasts <- coefs[coefs != "(Intercept)"]
    if (length(contrasts) == 0L) contrasts <- coefs
  }
  if (is.character(contrasts)) {
    if (length(contrasts) < 1L || anyNA(contrasts))
      stop_arg("contrasts", "one or more strings")
    C <- vapply(contrasts, parse_contrast, numeric(p), coefs = coefs)
    C <- matrix(C, p, length(contrasts))
    labels <- names(contrasts)
    if (is.null(labels)) labels <- rep("", length(contrasts))
    labels[is.na(labels) | labels == ""] <- contrasts[
      is.na(labels) | labels == ""]
  } else if (is.numeric(contrasts)) {
    C <- contrast_weights(contrasts, coefs)
    labels <- colnames(C)
    if (is.null(labels)) labels <- rep("", ncol(C))
    unnamed <- is.na(labels) | labels == ""
    labels[unnamed] <- apply(C[, unnamed, drop = FALSE], 2L,
                             contrast_label, coefs = coefs)
  } else {
    stop_arg("contrasts", paste(
      "coefficient names, contrast strings such as \"armB - armA\", a",
      "contrast matrix or a numeric vector of one weight per coefficient"))
  }
  zero <- which(colSums(C != 0) == 0L)
  if (length(zero) > 0L)
    stop_arg("contrasts", sprintf(
      "contrasts with a non-zero weight (contrast %d is all zero)", zero[1]))
  dimnames(C) <- list(coefs, make.unique(labels))
  C
}

# The weights of a numeric contrast matrix or vector, checked and aligned
# with the coefficients.
contrast_weights <- function(contrasts, coefs) {
  p <- length(coefs)
  C <- if (is.matrix(contrasts)) contrasts else
    matrix(contrasts, ncol = 1L, dimnames = list(names(contrasts), NULL))
  if (anyNA(C) || !all(is.finite(C)) || ncol(C) < 1L)
    stop_arg("contrasts", "a contrast matrix of finite weights")
  rn <- rownames(C)
  if (is.null(rn)) {
    if (nrow(C) != p)
      stop_arg("contrasts", sprintf(paste(
        "a contrast of one weight per coefficient (%d: %s), or with row",
        "names that are coefficients; it has %d"), p, quote_names(coefs),
        nrow(C)))
    storage.mode(C) <- "double"
    return(C)
  }
  unknown <- setdiff(rn, coefs)
  if (length(unknown) > 0L || anyDuplicated(rn))
    stop_arg("contrasts", sprintf(paste(
      "a contrast matrix whose row names are distinct coefficients (%s);",
      "%s is not one"), quote_names(coefs), quote_names(unknown)))
  full <- matrix(0, p, ncol(C), dimnames = list(coefs, colnames(C)))
  full[rn, ] <- C
  full
}

# A readable name for a contrast vector: "armB - armA", "0.5*armB".
contrast_label <- function(w, coefs) {
  nz <- which(w != 0)
  terms <- vapply(nz, function(j) {
    a <- abs(w[j])
    paste0(if (w[j] < 0) "- " else "+ ",
           if (a == 1) "" else paste0(format(a), "*"), coefs[j])
  }, character(1))
  sub("^\\+ ", "", sub("^- ", "-", paste(terms, collapse = " ")))
}

# A contrast string as weights on the coefficients.  The string is parsed
# by R but never evaluated: its expression is walked, and only coefficient
# names, numbers, +, -, *, / and parentheses are accepted.
parse_contrast <- function(text, coefs) {
  if (text %in% coefs) return(as.double(coefs == text))
  expr <- tryCatch(parse(text = text, keep.source = FALSE),
                   error = function(e) NULL)
  if (is.null(expr) || length(expr) != 1L)
    stop_arg("contrasts", sprintf(paste(
      "coefficient names or contrast expressions ('%s' does not parse as",
      "one expression)"), text))
  form <- linear_form(expr[[1]], coefs, text)
  if (all(form$w == 0)) {
    if (!any(all.names(expr[[1]]) %in% coefs))
      stop_arg("contrasts", sprintf(
        "contrasts naming a coefficient ('%s' names none of %s)", text,
        quote_names(coefs)))
    stop_arg("contrasts", sprintf(
      "contrasts with a non-zero weight ('%s' has none)", text))
  }
  if (form$const != 0)
    stop_arg("contrasts", sprintf(paste(
      "linear combinations of coefficients ('%s' adds a constant)"), text))
  form$w
}

# The weights w and the constant of a linear expression of the
# coefficients.
linear_form <- function(e, coefs, text) {
  p <- length(coefs)
  refuse <- function(why) {
    stop_arg("contrasts", sprintf(paste(
      "contrasts of coefficient names, numbers, +, -, *, / and parentheses",
      "('%s': %s)"), text, why))
  }
  constant <- function(f) all(f$w == 0)
  if (is.numeric(e) && length(e) == 1L && is.finite(e))
    return(list(w = numeric(p), const = as.double(e)))
  if (is.name(e)) {
    name <- as.character(e)
    if (!name %in% coefs)
      stop_arg("contrasts", sprintf(paste(
        "contrasts of the design's coefficients (%s); '%s' names none of",
        "them"), quote_names(coefs), name))
    return(list(w = as.double(coefs == name), const = 0))
  }
  if (!is.call(e) || !is.name(e[[1L]])) refuse("not a linear combination")
  op <- as.character(e[[1L]])
  if (!op %in% c("(", "+", "-", "*", "/"))
    refuse(sprintf("'%s' is not allowed", op))
  args <- lapply(as.list(e)[-1L], linear_form, coefs = coefs, text = text)
  if (op == "(" && length(args) == 1L) return(args[[1L]])
  if (op %in% c("+", "-") && length(args) == 1L) {
    s <- if (op == "-") -1 else 1
    return(list(w = s * args[[1L]]$w, const = s * args[[1L]]$const))
  }
  if (length(args) != 2L) refuse(sprintf("'%s' is not allowed", op))
  a <- args[[1L]]
  b <- args[[2L]]
  switch(op,
    "+" = list(w = a$w + b$w, const = a$const + b$const),
    "-" = list(w = a$w - b$w, const = a$const - b$const),
    "*" = {
      if (!constant(a) && !constant(b))
        refuse("a product of two coefficients")
      if (constant(a)) list(w = a$const * b$w, const = a$const * b$const)
      else list(w = b$const * a$w, const = b$const * a$const)
    },
    "/" = {
      if (!constant(b) || b$const == 0)
        refuse("a division by anything but a non-zero number")
      list(w = a$w / b$const, const = a$const / b$const)
    },
    refuse(sprintf("'%s' with %d arguments", op, length(args))))
}

# The columns of C that span its column space, for the joint test.
joint_basis <- function(C) {
  q <- qr(C, tol = LM_RANK_TOLERANCE)
  C[, sort(q$pivot[seq_len(q$rank)]), drop = FALSE]
}

# ---------------------------------------------------------------------------
# The native pass, the fits and the statistics
# ---------------------------------------------------------------------------

# Every group's regression in one native pass (linmodel.cpp): list(n, df,
# status, coef, W, ss, est, v, H, dropped).
design_fits <- function(gl, X, C, Cj) {
  storage.mode(C) <- "double"
  if (!is.null(Cj)) storage.mode(Cj) <- "double"
  X <- unname(X)
  if (inherits(gl, "quarvel_vectors"))
    return(.Call(C_linmodel_design, gl$x, gl$columns, gl$baseline_columns,
                 X, unname(C), unname(Cj)))
  .Call(C_linmodel_list, gl$mats, X, unname(C), unname(Cj))
}

# The residual matrices and estimates must mean something in double
# precision: the check of the one-sample summaries, on W_g with the groups
# that have residual df.
check_design_range <- function(pass, d) {
  G <- length(pass$n)
  counts <- ifelse(pass$status == 0L, pmax(pass$df, 0L) + 1L, 0L)
  est <- matrix(pass$est[seq_len(G * d)], G, d)
  check_summaries_range(list(nreps = counts, mean = est, cov = pass$W,
                             ss = pass$ss))
}

# A given scaled-shape prior of the data's dimension.
check_shape_prior_arg <- function(prior, d) {
  if (is.null(prior)) return(NULL)
  if (!inherits(prior, "quarvel_scaledshape_prior"))
    stop_arg("prior_ss", paste("NULL or a scaled-shape prior (from",
                               "fit_scaledshape() or scaledshape_prior())"))
  if (nrow(prior$R) != d)
    stop_arg("prior_ss", sprintf("a prior for dimension d = %d (the data's)",
                                 d))
  prior
}

# The fit step on the per-group summaries (W_g, k_g, SS_g), whatever the
# design: which groups enter which fit, and each prior of `given` (list of
# iw, ig, ss; NULL to fit) fitted unless given, in the fits' own terms:
# S_g = W_g / k_g with k_g + 1 "replicates".  The scaled-shape prior takes
# the groups of the inverse-Wishart fit.  Returns list(prior_iw, prior_ig,
# prior_ss, in_iw, in_ig, in_ss).
fit_design_priors <- function(pass, d, given, method, trace,
                              robust = FALSE) {
  prior_iw <- given$iw
  prior_ig <- given$ig
  prior_ss <- given$ss
  k <- pass$df
  usable <- pass$status == 0L & k >= 1L
  candidate <- usable & k >= d
  pd <- logical(length(k))
  pd[candidate] <- positive_definite_flags(stack_subset(pass$W, candidate),
                                           d, sum(candidate))
  in_iw <- candidate & pd
  in_ig <- usable & is.finite(pass$ss) & pass$ss > 0
  warn_design_left_out(pass$status, k, d, in_iw)
  nreps_iw <- k[in_iw] + 1L
  S_iw <- if (is.null(prior_iw) || is.null(prior_ss))
    residual_covariances(pass$W, k, in_iw)
  fitted <- list(iw = is.null(prior_iw), ig = is.null(prior_ig),
                 ss = is.null(prior_ss))
  if (is.null(prior_ig))
    prior_ig <- fit_or_warn(sum(in_ig), "inverse-gamma", function() {
      fit_invgamma_native(pass$ss[in_ig], k[in_ig] + 1L, d, method, trace)
    })
  # at d = 1 the three models are one, fitted once as in analyse_groups()
  one_fit <- d == 1L && fitted$ig && identical(in_iw, in_ig) &&
    !is.null(prior_ig)
  mapped <- list(iw = FALSE, ss = FALSE)
  if (is.null(prior_iw))
    prior_iw <- fit_or_warn(sum(in_iw), "inverse-Wishart", function() {
      check_mv_dim(d, "x")
      check_mv_reps(nreps_iw, d, "x", "groups of at most")
      if (one_fit && invgamma_maps_to_invwishart(prior_ig)) {
        mapped$iw <<- TRUE
        return(warn_little_information(invwishart_from_invgamma(prior_ig)))
      }
      fit_invwishart_native(S_iw, nreps_iw, method, trace)
    })
  if (is.null(prior_ss) && one_fit && invgamma_maps_to_scaledshape(prior_ig)) {
    mapped$ss <- TRUE
    prior_ss <- scaledshape_from_invgamma(prior_ig)
  }
  if (is.null(prior_ss)) {
    if (d > SS_FIT_MAX_DIM) {
      warning(sprintf(paste("the scaled-shape prior is not fitted at d = %d",
                            "(its fit takes d up to %d); PoST2 and ST2 are",
                            "NA (give 'prior_ss' to have them)"),
                      d, SS_FIT_MAX_DIM), call. = FALSE)
    } else {
      prior_ss <- fit_or_warn(sum(in_iw), "scaled-shape", function() {
        fit_scaledshape_native(S_iw, nreps_iw, method, trace)
      })
    }
  }
  single_iw <- prior_iw
  single_ig <- prior_ig
  # the robust fits start from the single ones, as in analyse_groups()
  if (robust && fitted$ig && !is.null(prior_ig))
    prior_ig <- robust_prior_fit(prior_ig, 0L, pass$ss[in_ig],
                                 k[in_ig] + 1L, d, method, trace)
  if (robust && mapped$iw && robust_invgamma_maps(prior_ig)) {
    prior_iw <- robust_iw_from_invgamma(prior_iw, prior_ig)
  } else if (robust && fitted$iw && !is.null(prior_iw)) {
    mapped$iw <- FALSE
    prior_iw <- robust_prior_fit(prior_iw, 1L, S_iw, nreps_iw, d, method,
                                 trace)
  }
  if (robust && mapped$ss && inherits(prior_ig, "quarvel_robust_prior")) {
    prior_ss <- robust_ss_from_invgamma(prior_ss, prior_ig)
  } else if (robust && fitted$ss && !is.null(prior_ss)) {
    prior_ss <- robust_scaledshape_fit(
      prior_ss, shape_sums_of_squares(list(d = d, cov = S_iw,
                                           nreps = nreps_iw), prior_ss),
      nreps_iw, d, method, trace)
  }
  list(prior_iw = prior_iw, prior_ig = prior_ig, prior_ss = prior_ss,
       single_iw = single_iw, single_ig = single_ig,
       in_iw = in_iw, in_ig = in_ig, in_ss = in_iw,
       one_model = mapped$iw)
}

# PoHT2 and PoUT2 of a contrast under a robust prior with an outlier
# component (the two-component law of ?robust_priors), or NULL for a
# single prior.  The one-sample routine takes a mean vector m with n_g
# "replicates" and S_g = W_g / (n_g - 1): with n_g = k_g + 1 and
# m = c_g / sqrt(v_g (k_g + 1)) its n_g m' A^-1 m is c_g' A^-1 c_g / v_g,
# the contrast's statistic, on k_g residual df.
robust_contrast_columns <- function(pass, est, v, prior, model, keep) {
  if (!has_outlier_component(prior)) return(NULL)
  d <- ncol(est)
  k <- usable_df(pass)
  use <- keep & !is.na(k) & k >= 1L
  nreps <- ifelse(use, k + 1L, 0L)
  m <- est / sqrt(v * ifelse(use, k + 1, 1))
  stats <- if (model == 0L) pass$ss else
    pass$W / rep(ifelse(use, as.double(k), 1), each = d * d)
  r <- .Call(C_robust_statistics_columns, as.integer(model),
             as.integer(nreps), as_double_array(m), as_double_array(stats),
             as.double(robust_par(prior)), quarvel_threads())
  lapply(r, function(x) ifelse(is.nan(x), NA_real_, x))
}

# W_g / k_g of the groups kept, d x d x (kept).
residual_covariances <- function(W, k, keep) {
  d <- dim(W)[1]
  S <- stack_subset(W, keep)
  S / rep(as.double(k[keep]), each = d * d)
}

warn_design_left_out <- function(status, k, d, in_iw) {
  say <- function(count, text) {
    if (count > 0L) warning(sprintf(text, count), call. = FALSE)
  }
  say(sum(status != 0L), paste(
    "%d group(s) whose complete units leave the design without full rank:",
    "their statistics are NA"))
  say(sum(status == 0L & k < 1L), paste(
    "%d group(s) without residual degrees of freedom (no more complete",
    "units than coefficients): their statistics are NA"))
  say(sum(status == 0L & k >= 1L & k < d), paste(
    "%d group(s) with fewer residual degrees of freedom than d =", d,
    "(HT2 and Wilks are NA for them and they are left out of the",
    "inverse-Wishart fit)"))
  say(sum(status == 0L & k >= d & !in_iw), paste(
    "%d group(s) with a singular residual matrix: HT2 and Wilks are NA for",
    "them and they are left out of the inverse-Wishart fit"))
}

# The priors as the native statistics take them (NaN: no prior).
stat_priors <- function(prior_iw, prior_ig, d) {
  list(nu = if (is.null(prior_iw)) NaN else as.double(prior_iw$nu),
       Lambda = if (is.null(prior_iw)) rep(NaN, d * d) else
         as.double(iw_stat_scale(prior_iw)),
       shape = if (is.null(prior_ig)) NaN else as.double(prior_ig$shape),
       scale = if (is.null(prior_ig)) NaN else
         as.double(ig_stat_scale(prior_ig)))
}

# The four statistics of contrast l for every group.
contrast_statistics <- function(pass, l, d, pr, fits) {
  G <- length(pass$n)
  est <- matrix(pass$est[(l - 1L) * G * d + seq_len(G * d)], G, d)
  v <- pass$v[(l - 1L) * G + seq_len(G)]
  st <- .Call(C_contrast_statistics_columns, usable_df(pass), pass$W, pass$ss,
              est, v, pr$nu, pr$Lambda, pr$shape, pr$scale)
  st <- drop_unfitted(st, c("HT2", "HT2_pval"), fits$in_iw)
  st <- drop_unfitted(st, c("UT2", "UT2_pval"), fits$in_ig)
  rb_iw <- if (!isTRUE(fits$one_model))
    robust_contrast_columns(pass, est, v, fits$prior_iw, 1L,
                            !is.na(st$PoHT2_pval))
  rb_ig <- robust_contrast_columns(pass, est, v, fits$prior_ig, 0L,
                                   !is.na(st$PoUT2_pval))
  if (!is.null(rb_iw)) st[c("PoHT2", "PoHT2_pval")] <- rb_iw[c("stat", "pval")]
  if (!is.null(rb_ig)) st[c("PoUT2", "PoUT2_pval")] <- rb_ig[c("stat", "pval")]
  # one fit at d = 1: PoHT2 and HT2 are PoUT2 and UT2
  if (isTRUE(fits$one_model))
    st[c("PoHT2", "PoHT2_pval", "HT2", "HT2_pval")] <-
      st[c("PoUT2", "PoUT2_pval", "UT2", "UT2_pval")]
  st[c("PoST2", "PoST2_pval", "ST2", "ST2_pval")] <-
    shape_contrast_columns(pass, est, v, fits$prior_ss)
  rb_ss <- robust_shape_contrast_columns(pass, est, v, fits$prior_ss,
                                         !is.na(st$PoST2_pval))
  if (!is.null(rb_ss)) st[c("PoST2", "PoST2_pval")] <- rb_ss[c("stat", "pval")]
  list(est = est, st = st)
}

# PoST2 of a contrast under a robust scaled-shape prior with an outlier
# component: the robust PoUT2 (robust_contrast_columns()) of the estimate
# whitened by R, with t_g = tr(R^-1 W_g) in place of SS_g (see
# robust_shape_columns()); NULL otherwise.
robust_shape_contrast_columns <- function(pass, est, v, prior, keep) {
  if (!has_outlier_component(prior)) return(NULL)
  white <- t(backsolve(chol(prior$R), t(est), transpose = TRUE))
  shaped <- pass
  shaped$ss <- shape_residual_ss(pass$W, prior)
  robust_contrast_columns(shaped, white, v, prior, 0L, keep)
}

# Each group's posterior probability of a prior's outlier component given
# its residual spread (W_g for model 1, SS_g or t_g in pass$ss for 0); 0
# for a robust prior without one, NULL for a single prior.
design_outlier_weights <- function(pass, prior, model) {
  if (!inherits(prior, "quarvel_robust_prior")) return(NULL)
  G <- length(pass$n)
  if (!has_outlier_component(prior)) return(rep(0, G))
  d <- dim(pass$W)[1]
  robust_contrast_columns(pass, matrix(0, G, d), rep(1, G), prior, model,
                          rep(TRUE, G))$outlier_prob
}

# PoST2 and ST2 of a contrast by the scaled-shape statistics, the
# estimate in the mean's place with multiplier 1 / v_g and the residual
# matrix W_g with k_g df (NA throughout without a prior).
shape_contrast_columns <- function(pass, est, v, prior) {
  G <- length(pass$n)
  if (is.null(prior)) return(rep(list(rep(NA_real_, G)), 4L))
  st <- scaledshape_statistics_native(est, pass$W, 1 / v,
                                      as.double(usable_df(pass)), prior)
  as.list(st[c("PoST2", "PoST2_pval", "ST2", "ST2_pval")])
}

# t_g = tr(R^-1 W_g), each group's residual sum of squares in the metric
# of the shape R; NULL without a scaled-shape prior.
shape_residual_ss <- function(W, prior) {
  if (is.null(prior)) return(NULL)
  d <- dim(W)[1]
  drop(crossprod(matrix(W, d * d), as.vector(solve(prior$R))))
}

# The joint tests.  Under a prior with an outlier component the null law
# of H_g given the group's spread is the mixture, with the group's
# posterior weights w_g, of its laws under the two components: the
# p-value is the w_g-weighted sum of the components' p-values (PoUF and
# PoSF exact, PoWilks by Rao's F in each, as for a single prior), the
# statistic that of the more probable component.
joint_statistics <- function(pass, r, pr, fits, shape_ss) {
  st <- joint_single_statistics(pass, r, pr, fits)
  w_iw <- design_outlier_weights(pass, fits$prior_iw, 1L)
  w_ig <- design_outlier_weights(pass, fits$prior_ig, 0L)
  if (any(w_iw > 0, w_ig > 0, na.rm = TRUE)) {
    out_pr <- pr
    if (has_outlier_component(fits$prior_iw))
      out_pr$Lambda <- pr$Lambda * fits$prior_iw$outlier_scale
    if (has_outlier_component(fits$prior_ig))
      out_pr$scale <- pr$scale * fits$prior_ig$outlier_scale
    st1 <- joint_single_statistics(pass, r, out_pr, fits)
    if (has_outlier_component(fits$prior_iw))
      st <- mixed_columns(st, st1, w_iw, c("PoWilks_lambda", "PoWilks"),
                          "PoWilks_pval")
    if (has_outlier_component(fits$prior_ig))
      st <- mixed_columns(st, st1, w_ig, "PoUF", "PoUF_pval")
  }
  c(st, shape_joint_columns(pass, r, fits$prior_ss, shape_ss))
}

joint_single_statistics <- function(pass, r, pr, fits) {
  st <- .Call(C_joint_statistics_columns, usable_df(pass), pass$W, pass$ss,
              pass$H, as.integer(r), pr$nu, pr$Lambda, pr$shape, pr$scale)
  st <- drop_unfitted(st, c("Wilks_lambda", "Wilks", "Wilks_pval"),
                      fits$in_iw)
  drop_unfitted(st, c("UF", "UF_pval"), fits$in_ig)
}

# Columns of the main component's statistics st0 mixed with the outlier
# component's st1 by the weights w: statistics of the more probable
# component, the p-value the weighted sum.
mixed_columns <- function(st0, st1, w, stats, pval) {
  outlier <- !is.na(w) & w > 0.5
  for (s in stats) st0[[s]] <- ifelse(outlier, st1[[s]], st0[[s]])
  st0[[pval]] <- (1 - w) * st0[[pval]] + w * st1[[pval]]
  st0
}

# The scaled-shape joint tests: (tr(R^-1 H_g) / (dr)) over (t_g + 2b) /
# (d k_g + 2a) on F(dr, d k_g + 2a) (the prior variance with infinite
# shape), and over t_g / (d k_g) on F(dr, d k_g); with one contrast PoST2
# and ST2.
shape_joint_columns <- function(pass, r, prior, shape_ss) {
  G <- length(pass$n)
  none <- rep(NA_real_, G)
  if (is.null(prior))
    return(list(PoSF = none, PoSF_pval = none, SF = none, SF_pval = none))
  d <- dim(pass$W)[1]
  k <- as.double(usable_df(pass))
  k[k < 1] <- NA_real_
  hyp <- drop(crossprod(matrix(pass$H, d * d), as.vector(solve(prior$R)))) /
    (d * r)
  f2 <- d * k
  sf <- hyp / (shape_ss / f2)
  sf[!(shape_ss > 0)] <- NA_real_
  if (is.infinite(prior$shape)) {
    po <- hyp / prior$prior_variance
    p2 <- rep(Inf, G)
  } else {
    p2 <- f2 + 2 * prior$shape
    po <- hyp / ((shape_ss + 2 * prior$scale) / p2)
  }
  st <- list(PoSF = po,
             PoSF_pval = stats::pf(po, d * r, p2, lower.tail = FALSE),
             SF = sf, SF_pval = stats::pf(sf, d * r, f2, lower.tail = FALSE))
  if (!has_outlier_component(prior)) return(st)
  shaped <- pass
  shaped$ss <- shape_ss
  po1 <- hyp / ((shape_ss + 2 * prior$outlier_scale * prior$scale) / p2)
  mixed_columns(st, list(PoSF = po1, PoSF_pval = stats::pf(
    po1, d * r, p2, lower.tail = FALSE)),
    design_outlier_weights(shaped, prior, 0L), "PoSF", "PoSF_pval")
}

# k_g, NA where the group's design lost rank.
usable_df <- function(pass) {
  k <- pass$df
  k[pass$status != 0L] <- NA_integer_
  k
}

# The classical statistics of groups left out of their fit are NA, as in
# analyse_groups().
drop_unfitted <- function(st, cols, kept) {
  for (k in cols) st[[k]][!kept] <- NA_real_
  st
}

# ---------------------------------------------------------------------------
# The result
# ---------------------------------------------------------------------------

contrast_result <- function(input, X, C, Cj, pass, fits) {
  gl <- input$gl
  d <- gl$d
  G <- length(pass$n)
  labels <- if (inherits(gl, "quarvel_vectors")) feature_labels(gl) else
    gl$group
  conditions <- gl$conditions
  pr <- stat_priors(fits$prior_iw, fits$prior_ig, d)
  own <- c(contrast_columns(conditions, d), "PoWilks_lambda",
           "Wilks_lambda", joint_columns(), outlier_column_names)
  annotation <- table_annotation(gl[["annotation"]], own)
  k <- usable_df(pass)
  shape_ss <- shape_residual_ss(pass$W, fits$prior_ss)
  outliers <- design_outlier_columns(pass, fits, shape_ss)
  tables <- lapply(seq_len(ncol(C)), function(l) {
    cs <- contrast_statistics(pass, l, d, pr, fits)
    contrast_table_of(labels, pass$n, k, cs$est, conditions, annotation,
                      gl[["average"]], cs$st, outliers)
  })
  names(tables) <- colnames(C)
  joint <- NULL
  if (!is.null(Cj))
    joint <- joint_table(labels, pass$n, k, annotation, gl[["average"]],
                         joint_statistics(pass, ncol(Cj), pr, fits,
                                          shape_ss), outliers)
  if (!is.null(annotation)) row.names(annotation) <- row.names(tables[[1]])
  p <- ncol(X)
  coefficients <- pass$coef
  dimnames(coefficients) <- list(labels, conditions, colnames(X))
  unscaled <- matrix(pass$v, G, ncol(C), dimnames = list(NULL, colnames(C)))
  W <- pass$W
  variances <- matrix(W[cbind(rep(seq_len(d), each = G),
                              rep(seq_len(d), each = G),
                              rep(seq_len(G), d))] / as.double(k), G, d,
                      dimnames = list(NULL, conditions))
  usable <- pass$status == 0L & pass$df >= 1L
  structure(list(
    tables = tables, joint = joint, contrasts = C,
    joint_contrasts = if (!is.null(Cj)) colnames(Cj),
    design = X, coefficients = coefficients, residual_df = k,
    unscaled = unscaled, prior_iw = fits$prior_iw,
    prior_ig = fits$prior_ig, prior_ss = fits$prior_ss,
    in_fit_iw = fits$in_iw, in_fit_ig = fits$in_ig, in_fit_ss = fits$in_ss,
    variances = variances, ss = unname(pass$ss), shape_ss = shape_ss,
    conditions = conditions, annotation = annotation,
    label_column = label_column(annotation), d = as.integer(d),
    ngroups = as.integer(G), df_design = nrow(X) - p,
    missing = list(units = count_value(pass$dropped),
                   rank_lost = sum(pass$status != 0L),
                   no_residual_df = sum(pass$status == 0L & pass$df < 1L),
                   groups = sum(!usable), iw_fit = sum(!fits$in_iw),
                   ig_fit = sum(!fits$in_ig), ss_fit = sum(!fits$in_ss))),
    class = "quarvel_contrasts")
}

# One contrast's table, shaped as an analysis' (result_table()): the
# label, the annotation, the units used and the residual df, the
# estimate's coordinates in the mean columns, the average of the raw
# values, the effect and every statistic with its p-value and
# BH-adjusted p-value.
contrast_table_of <- function(labels, nreps, k, est, conditions, annotation,
                              average, st, outliers = NULL) {
  G <- length(labels)
  d <- ncol(est)
  table <- data.frame(group = labels, stringsAsFactors = FALSE)
  for (a in names(annotation)) table[[a]] <- annotation[[a]]
  table$nreps <- nreps
  table$df_residual <- k
  means <- mean_column_names(conditions, d)
  for (j in seq_len(d)) table[[means[j]]] <- est[(j - 1) * G + seq_len(G)]
  if (!is.null(average)) table$AveExpr <- average
  table$effect <- st$effect
  table <- statistic_columns(table, st, contrast_stat_names)
  for (o in names(outliers)) table[[o]] <- outliers[[o]]
  attr(table, "row.names") <- group_row_names(labels)
  class(table) <- c("quarvel_table", "data.frame")
  table
}

# Which groups the robust fits treated as outliers, the columns
# outlier_iw, outlier_ig and outlier_ss of analyse_groups()'s table.
design_outlier_columns <- function(pass, fits, shape_ss) {
  shaped <- pass
  shaped$ss <- shape_ss
  outlier_columns(
    list(PoHT2_outlier_prob = design_outlier_weights(pass, fits$prior_iw, 1L),
         PoUT2_outlier_prob = design_outlier_weights(pass, fits$prior_ig, 0L),
         PoST2_outlier_prob = design_outlier_weights(shaped, fits$prior_ss,
                                                     0L)),
    fits$in_iw, fits$in_ig, fits$in_ss, fits$prior_iw, fits$prior_ig,
    fits$prior_ss)
}

# Every name a contrast's table may take, which annotation columns must
# not hide.
contrast_columns <- function(conditions, d) {
  c("group", "nreps", "n", "df_residual", mean_column_names(conditions, d),
    "AveExpr", "effect",
    as.vector(rbind(contrast_stat_names, paste0(contrast_stat_names, "_pval"),
                    paste0(contrast_stat_names, "_adj"))))
}

joint_columns <- function() {
  as.vector(rbind(joint_stat_names, paste0(joint_stat_names, "_pval"),
                  paste0(joint_stat_names, "_adj")))
}

joint_table <- function(labels, nreps, k, annotation, average, st,
                        outliers = NULL) {
  table <- data.frame(group = labels, stringsAsFactors = FALSE)
  for (a in names(annotation)) table[[a]] <- annotation[[a]]
  table$nreps <- nreps
  table$df_residual <- k
  if (!is.null(average)) table$AveExpr <- average
  table$PoWilks_lambda <- st$PoWilks_lambda
  table$Wilks_lambda <- st$Wilks_lambda
  table <- statistic_columns(table, st, joint_stat_names)
  for (o in names(outliers)) table[[o]] <- outliers[[o]]
  attr(table, "row.names") <- group_row_names(labels)
  table
}

#' One contrast of a design as an analysis
#'
#' The table of one contrast of [analyse_contrasts()] with the fitted
#' priors and the groups' residual summaries, as an object of class
#' `quarvel_contrast` (and `quarvel_analysis`), so that the
#' methods of an analysis apply to it: [plot.quarvel_analysis()], `print`,
#' `summary`, `as.data.frame`, `head` and [top_groups()] (whose per-coordinate
#' tests take the contrast's unscaled variance and residual df).  Its QQ
#' plot compares \eqn{W_g/k_g}{W_g / k_g} with the priors on
#' \eqn{k_g}{k_g} residual degrees of freedom.
#'
#' @param x The result of [analyse_contrasts()].
#' @param contrast The contrast: its name or number.
#' @return An object of class `c("quarvel_contrast",
#'   "quarvel_analysis")` with the elements of an analysis (see
#'   [analyse_groups()]) and `contrast` (its name), `weights` (the
#'   contrast's weights on the coefficients), `residual_df` and `unscaled`
#'   (each group's \eqn{k_g}{k_g} and \eqn{v_g}{v_g}).
#' @seealso [analyse_contrasts()], [contrast_methods].
#' @examples
#' set.seed(9)
#' arm <- rep(c("A", "B"), each = 4)
#' x <- lapply(1:250, function(g) matrix(rnorm(16), 8, 2))
#' res <- analyse_contrasts(x, ~ arm, samples = data.frame(arm = arm))
#' a <- contrast_analysis(res, "armB")
#' summary(a)
#' plot(a, type = "qq")
#' @export
contrast_analysis <- function(x, contrast = 1) {
  check_contrasts(x)
  j <- contrast_index(x, contrast, joint_ok = FALSE)
  m <- x$missing
  structure(list(
    table = x$tables[[j]], prior_iw = x$prior_iw, prior_ig = x$prior_ig,
    in_fit_iw = x$in_fit_iw, in_fit_ig = x$in_fit_ig,
    conditions = x$conditions, annotation = x$annotation,
    label_column = x$label_column, variances = x$variances, ss = x$ss,
    prior_ss = x$prior_ss, in_fit_ss = x$in_fit_ss, shape_ss = x$shape_ss,
    d = x$d, ngroups = x$ngroups,
    missing = list(replicates = m$units, groups = m$groups,
                   iw_fit = m$iw_fit, ig_fit = m$ig_fit, ss_fit = m$ss_fit,
                   rank_lost = m$rank_lost),
    contrast = names(x$tables)[j], weights = x$contrasts[, j],
    residual_df = x$residual_df, unscaled = unname(x$unscaled[, j])),
    class = c("quarvel_contrast", "quarvel_analysis"))
}

check_contrasts <- function(x) {
  if (!inherits(x, "quarvel_contrasts"))
    stop_arg("x", "the result of analyse_contrasts()")
  invisible(x)
}

# The index of a contrast (0 for the joint test) by name or number.
contrast_index <- function(x, contrast, joint_ok = TRUE) {
  names <- names(x$tables)
  has_joint <- joint_ok && !is.null(x$joint)
  if (is.character(contrast) && length(contrast) == 1L && !is.na(contrast)) {
    if (has_joint && contrast == "joint" && !"joint" %in% names) return(0L)
    j <- match(contrast, names)
    if (!is.na(j)) return(j)
  } else if (is_number(contrast) && contrast %in% seq_along(names)) {
    return(as.integer(contrast))
  }
  stop_arg("contrast", sprintf("a contrast's name or number (%s)%s",
                               quote_names(names),
                               if (has_joint) ", or \"joint\"" else ""))
}

# The table a method shows without a contrast named: the only contrast,
# else the joint test.
default_contrast <- function(x, contrast) {
  if (!is.null(contrast)) return(contrast_index(x, contrast))
  if (length(x$tables) == 1L) return(1L)
  if (!is.null(x$joint)) return(0L)
  stop(sprintf(paste("'x' has %d contrasts and no joint test: choose one",
                     "with 'contrast =' (%s)"), length(x$tables),
               quote_names(names(x$tables))), call. = FALSE)
}

#' Methods for a designed experiment's analysis
#'
#' `print` shows the design (coefficients, units, residual degrees of
#' freedom), the contrasts, the groups left out and why, the priors and
#' the groups with the smallest p-values of the joint test, or of the only
#' contrast; `summary` counts the discoveries (BH-adjusted p-value at most
#' the level) of each statistic of each contrast and of the joint test.
#' `as.data.frame` gives the table of one contrast (or of the joint test),
#' every group in the input's order; `top_groups` ranks it as
#' [top_groups()] ranks an analysis; `plot` draws one contrast as
#' [plot.quarvel_analysis()] draws an analysis (the joint test has no
#' effect axis: its p-values are in `as.data.frame(x, contrast =
#' "joint")`).  Without `contrast`, `as.data.frame` and `top_groups` take
#' the only contrast, or the joint test when there are several; `plot` the
#' first contrast.
#'
#' @param x,object The result of [analyse_contrasts()].
#' @param contrast A contrast's name or number, or `"joint"` for the joint
#'   test.
#' @param type For `plot`: the picture, as for [plot.quarvel_analysis()].
#' @param n,level As for [top_groups()].
#' @param fdr For `top_groups`, as there: a level in (0, 1]; for `summary`,
#'   false-discovery levels strictly between 0 and 1.
#' @param by The statistic to rank by: `"PoHT2"` (the default), `"HT2"`,
#'   `"PoUT2"`, `"UT2"`, `"PoST2"` or `"ST2"` for a contrast; `"PoWilks"`
#'   (the default), `"Wilks"`, `"PoUF"`, `"UF"`, `"PoSF"` or `"SF"` for the
#'   joint test.
#' @param coordinates `TRUE` to add each coordinate's test of the contrast
#'   under the prior of `by`, named as in [top_groups()]: the estimate with
#'   standard error \eqn{\sqrt{v_g s^2_j}}{sqrt(v_g s2_j)}, \eqn{s^2_j}{s2_j}
#'   and its df those of [coordinate_tests()] with \eqn{W_g}{W_g} and
#'   \eqn{k_g}{k_g} in place of \eqn{(n_g - 1) S_g}{(n_g - 1) S_g} and
#'   \eqn{n_g - 1}{n_g - 1} (for d = 1 and `by = "PoUT2"`, limma's moderated
#'   t).  Not for the joint test.
#' @param top Number of groups `print` lists.
#' @param digits Significant digits to print.
#' @param row.names,optional Unused; for compatibility with the generic.
#' @param ... For `plot`, passed to [plot.quarvel_analysis()]; unused
#'   otherwise.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.quarvel_contrasts` with `discoveries`, a list of count
#'   matrices (levels by statistics) named by contrast (and `joint`);
#'   `as.data.frame` and `top_groups` a data frame; `plot` returns `x`
#'   invisibly.
#' @seealso [analyse_contrasts()], [contrast_analysis()].
#' @examples
#' set.seed(10)
#' arm <- rep(c("A", "B", "C"), c(3, 3, 3))
#' x <- lapply(1:300, function(g) {
#'   y <- matrix(rnorm(9 * 2), 9, 2)
#'   if (g <= 30) y[arm == "C", ] <- y[arm == "C", ] + 2
#'   y
#' })
#' res <- analyse_contrasts(x, ~ 0 + arm, c(CvsA = "armC - armA",
#'                                          BvsA = "armB - armA"),
#'                          samples = data.frame(arm = arm))
#' res
#' summary(res)
#' top_groups(res, n = 3)
#' top_groups(res, n = 3, contrast = "CvsA", coordinates = TRUE)
#' head(as.data.frame(res, contrast = "BvsA"))
#' plot(res, contrast = "CvsA", type = "volcano")
#' @name contrast_methods
NULL

#' @rdname contrast_methods
#' @export
print.quarvel_contrasts <- function(x, top = 6, digits = 4, ...) {
  top <- check_count(top, "top", 0L)
  coefs <- colnames(x$design)
  cat(sprintf(paste("Quarvel contrasts: %d groups of %d-dimensional unit",
                    "vectors\n"), x$ngroups, x$d))
  cat(sprintf(paste("  design: %d coefficient(s) (%s) on %d units, %d",
                    "residual df\n"), length(coefs),
              paste(coefs, collapse = ", "), nrow(x$design), x$df_design))
  cat(sprintf("  contrast(s): %s\n", paste(names(x$tables), collapse = "; ")))
  if (!is.null(x$joint))
    cat(sprintf("  joint test of %d contrast(s): %s\n",
                length(x$joint_contrasts),
                paste(x$joint_contrasts, collapse = "; ")))
  print_contrast_left_out(x$missing)
  cat("\n")
  print_prior_line(x$prior_iw, "inverse-Wishart", digits)
  print_prior_line(x$prior_ig, "inverse-gamma", digits)
  print_prior_line(x$prior_ss, "scaled-shape", digits)
  print_fit_df(x)
  j <- tryCatch(default_contrast(x, NULL), error = function(e) 1L)
  if (top > 0L) {
    by <- if (j == 0L) "PoWilks" else "PoHT2"
    tab <- contrast_table(x, j)
    ord <- smallest_first(tab[[paste0(by, "_pval")]], top)
    cols <- c("group", x$label_column, "nreps", paste0(by, c("", "_pval",
                                                          "_adj")))
    show <- tab[ord, cols]
    if (nrow(show) > 0L) {
      cat(sprintf("\nGroups with the smallest %s p-values (%s):\n", by,
                  if (j == 0L) "joint test" else names(x$tables)[j]))
      print(show, digits = digits, row.names = FALSE)
    }
  }
  invisible(x)
}

# The residual degrees of freedom each fitted prior used: the sum of
# d k_g over its groups.
print_fit_df <- function(x) {
  priors <- list("inverse-Wishart" = x$prior_iw,
                 "inverse-gamma" = x$prior_ig, "scaled-shape" = x$prior_ss)
  df <- vapply(priors, function(p) {
    if (is.null(p) || !isTRUE(p$fitted) || is.null(p$residual_df))
      NA_real_ else as.double(p$residual_df)
  }, numeric(1))
  if (all(is.na(df))) return(invisible())
  cat(sprintf("Residual df of the fits: %s\n", paste(
    sprintf("%s %.0f", names(df)[!is.na(df)], df[!is.na(df)]),
    collapse = ", ")))
}

print_contrast_left_out <- function(m) {
  line <- function(count, text) {
    if (count > 0L) cat(sprintf(paste0("  ", text, "\n"), count))
  }
  line(m$units, "%d unit vector(s) with missing values dropped")
  line(m$rank_lost, paste("%d group(s) whose units leave the design without",
                          "full rank (no statistics)"))
  line(m$no_residual_df, "%d group(s) without residual df (no statistics)")
  line(m$iw_fit, paste("%d group(s) left out of the inverse-Wishart and",
                       "scaled-shape fits"))
  line(m$ig_fit, "%d group(s) left out of the inverse-gamma fit")
}

# The table of contrast j (0: the joint test), as a plain data frame.
contrast_table <- function(x, j) {
  tab <- if (j == 0L) x$joint else x$tables[[j]]
  class(tab) <- "data.frame"
  tab
}

#' @rdname contrast_methods
#' @export
summary.quarvel_contrasts <- function(object, fdr = c(0.01, 0.05, 0.1), ...) {
  fdr_levels <- check_fdr_levels(fdr)
  count <- function(tab, stats) {
    m <- vapply(stats, function(k) {
      adj <- tab[[paste0(k, "_adj")]]
      vapply(fdr_levels, function(a) sum(adj <= a, na.rm = TRUE), integer(1))
    }, integer(length(fdr_levels)))
    matrix(m, length(fdr_levels), length(stats),
           dimnames = list(FDR = format(fdr_levels), statistic = stats))
  }
  disc <- lapply(object$tables, count, stats = contrast_stat_names)
  if (!is.null(object$joint))
    disc$joint <- count(object$joint, joint_stat_names)
  notes <- analysis_notes(object)
  if (!is.null(object$prior_ss))
    notes <- unique(c(notes, scaledshape_notes(object$prior_ss)))
  structure(list(discoveries = disc, ngroups = object$ngroups,
                 notes = notes),
            class = "summary.quarvel_contrasts")
}

#' @rdname contrast_methods
#' @export
print.summary.quarvel_contrasts <- function(x, ...) {
  cat(sprintf("Discoveries (BH-adjusted p-value <= level) among %d groups:\n",
              x$ngroups))
  for (k in names(x$discoveries)) {
    cat(sprintf("\n%s:\n", if (k == "joint") "joint test" else k))
    print(x$discoveries[[k]])
  }
  if (length(x$notes)) cat(paste0("Note: ", x$notes, "\n"), sep = "")
  invisible(x)
}

#' @rdname contrast_methods
#' @export
as.data.frame.quarvel_contrasts <- function(x, row.names = NULL,
                                            optional = FALSE, ...,
                                            contrast = NULL) {
  contrast_table(x, default_contrast(x, contrast))
}

#' @rdname contrast_methods
#' @export
top_groups.quarvel_contrasts <- function(x, n = 10, by = NULL, fdr = 1,
                                         coordinates = FALSE, level = 0.95,
                                         contrast = NULL, ...) {
  j <- default_contrast(x, contrast)
  if (j > 0L)
    return(top_groups(contrast_analysis(x, j), n = n,
                      by = if (is.null(by)) "PoHT2" else by, fdr = fdr,
                      coordinates = coordinates, level = level))
  if (!isFALSE(coordinates))
    stop_arg("coordinates", "FALSE for the joint test (name a contrast)")
  check_top_n(n)
  by <- check_choice(if (is.null(by)) "PoWilks" else by, "by",
                     joint_stat_names)
  fdr <- check_number(fdr, "fdr", 0, 1, upper_open = FALSE,
                      expected = "a single level greater than 0 and at most 1")
  tab <- contrast_table(x, 0L)
  cols <- paste0(by, c("", "_pval", "_adj"))
  ord <- rank_order(tab, by, n, if (fdr < 1) which(tab[[cols[3]]] <= fdr))
  lead <- c("group", names(x$annotation), "nreps", "df_residual",
            if ("AveExpr" %in% names(tab)) "AveExpr")
  lam <- if (by %in% c("PoWilks", "Wilks")) paste0(by, "_lambda")
  tab[ord, c(lead, lam, cols), drop = FALSE]
}

check_top_n <- function(n) {
  if (!(identical(n, Inf) || is_number(n) && n >= 0 && n == round(n)))
    stop_arg("n", "a single whole number of at least 0, or Inf")
  invisible(n)
}

#' @rdname contrast_methods
#' @export
plot.quarvel_contrasts <- function(x, type = c("pvalues", "volcano", "qq",
                                               "effect", "ma"),
                                   contrast = 1, ...) {
  if (identical(contrast, "joint") && !"joint" %in% names(x$tables))
    stop(paste("plot() draws one contrast; the joint test's p-values are",
               "in as.data.frame(x, contrast = \"joint\")"), call. = FALSE)
  plot(contrast_analysis(x, contrast), type = type, ...)
  invisible(x)
}

# ---------------------------------------------------------------------------
# One contrast as an analysis
# ---------------------------------------------------------------------------

#' @export
print.quarvel_contrast <- function(x, top = 6, digits = 4, ...) {
  top <- check_count(top, "top", 0L)
  cat(sprintf(paste("Quarvel contrast '%s': %d groups of %d-dimensional",
                    "unit vectors\n"), x$contrast, x$ngroups, x$d))
  m <- x$missing
  print_contrast_left_out(list(units = m$replicates,
                               rank_lost = m$rank_lost,
                               no_residual_df = m$groups - m$rank_lost,
                               iw_fit = m$iw_fit, ig_fit = m$ig_fit,
                               ss_fit = m$ss_fit))
  cat("\n")
  print_prior_line(x$prior_iw, "inverse-Wishart", digits)
  print_prior_line(x$prior_ig, "inverse-gamma", digits)
  print_prior_line(x$prior_ss, "scaled-shape", digits)
  if (top > 0L) {
    tab <- as.data.frame(x)
    show <- tab[smallest_first(tab$PoHT2_pval, top),
                c("group", x$label_column, "nreps", "effect", "PoHT2",
                  "PoHT2_pval", "PoHT2_adj", "PoUT2_pval", "PoUT2_adj")]
    if (nrow(show) > 0L) {
      cat("\nGroups with the smallest PoHT2 p-values:\n")
      print(show, digits = digits, row.names = FALSE)
    }
  }
  invisible(x)
}

# The QQ plot's laws take each group's residual df: the analysis' plot
# reads them as nreps - 1.
#' @export
plot.quarvel_contrast <- function(x, type = c("pvalues", "volcano", "qq",
                                              "effect", "ma"), ...) {
  type <- check_choice(type, "type", c("pvalues", "volcano", "qq", "effect",
                                       "ma"))
  shown <- x
  if (type == "qq") shown$table$nreps <- x$residual_df + 1L
  plot.quarvel_analysis(shown, type = type, ...)
  invisible(x)
}

#' @export
top_groups.quarvel_contrast <- function(x, n = 10, by = "PoHT2", fdr = 1,
                                        coordinates = FALSE, level = 0.95,
                                        ...) {
  coordinates <- check_flag(coordinates, "coordinates")
  if (coordinates) level <- check_ci_level(level)
  top <- top_groups.quarvel_analysis(x, n = n, by = by, fdr = fdr)
  rows <- match(row.names(top), row.names(x$table))
  # the residual df beside the units used
  at <- match("nreps", names(top))
  top <- cbind(top[seq_len(at)], df_residual = x$table$df_residual[rows],
               top[-seq_len(at)])
  if (coordinates) {
    by <- check_choice(by, "by", contrast_stat_names)
    tab <- as.data.frame(x)
    extra <- contrast_coordinate_columns(x, by, level, rows, names(tab))
    top[names(extra)] <- extra
  }
  top
}

# The per-coordinate tests of a contrast, as coordinate_tests() gives them
# (with the residual df k_g for n_g - 1 and the unscaled variance v_g for
# 1/n_g), as columns named after the mean columns.
contrast_coordinate_columns <- function(x, by, level, rows, taken) {
  d <- x$d
  ct <- coordinate_statistics(x, by, level)
  df <- ct$df
  means <- mean_column_names(x$conditions, d)
  out <- list()
  for (j in seq_len(d))
    for (s in c("se", "t", "pval", "lower", "upper"))
      out[[sub("^mean", s, means[j])]] <- ct[[s]][rows, j]
  out$df <- df[rows]
  names(out) <- make.unique(c(taken, names(out)), sep = "_")[
    -seq_along(taken)]
  out
}
