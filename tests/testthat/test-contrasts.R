# Designed experiments: contrasts of a linear model per group, against
# the one-sample analysis, limma, base R's Hotelling and manova, bad input,
# rank loss, the methods and a small null calibration
# (bench/bench-contrasts.R runs the full grid).

# G groups of n units x d, normal with per-group variances; holes: list
# of (group, units, coordinates) made NA.
unit_data <- function(G, n, d, seed, holes = NULL) {
  set.seed(seed)
  x <- lapply(seq_len(G), function(g) {
    matrix(rnorm(n * d, sd = sqrt(1 / rgamma(1, 4, 3))), n, d)
  })
  for (h in holes) x[[h[[1]]]][h[[2]], h[[3]]] <- NA
  x
}

# The numeric columns both tables have agree to `tol` (relative), with
# the same NAs.
expect_tables_agree <- function(a, b, tol, info) {
  for (k in intersect(names(a), names(b))) {
    if (!is.numeric(a[[k]])) next
    expect_identical(is.na(a[[k]]), is.na(b[[k]]), info = paste(info, k))
    ok <- !is.na(a[[k]])
    expect_equal(a[[k]][ok], b[[k]][ok], tolerance = tol,
                 info = paste(info, k))
  }
}

# An error with `msg`, raised before the native pass runs.
expect_refused_early <- function(expr, msg) {
  ns <- asNamespace("Quarvel")
  suppressMessages(trace("design_fits", quote(stop("native pass reached")),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("design_fits", where = ns)))
  expect_error(expr, msg)
}

test_that("the intercept-only design is the one-sample analysis", {
  d2 <- unit_data(300, 5, 2, 1, holes = list(list(3, 2, 1), list(7, 1:4, 2),
                                             list(9, 1:5, 1:2)))
  d1 <- unit_data(250, 4, 1, 2, holes = list(list(5, 2, 1),
                                             list(6, 1:3, 1)))
  d3 <- unit_data(300, 4, 3, 3, holes = list(list(1, 1, 3),
                                             list(2, 1:2, 1)))
  # a features x samples matrix with a baseline and a missing sample
  set.seed(4)
  samples <- data.frame(subject = rep(paste0("s", 1:5), each = 3),
                        time = rep(c("0h", "2h", "6h"), 5))
  fx <- matrix(rnorm(200 * 15, 8), 200, 15,
               dimnames = list(paste0("f", 1:200), NULL))
  fx[5, 4] <- NA
  # 5% of the groups a hundred times as variable: robust fits with an
  # outlier component on both roads
  hv <- unit_data(400, 4, 2, 5)
  hv[1:20] <- lapply(hv[1:20], function(m) 10 * m)
  cases <- list(
    list(x = hv, info = "hypervariable groups", outliers = TRUE),
    list(x = d2, info = "d = 2 list, holes"),
    list(x = d1, info = "d = 1 list, holes"),
    list(x = d3, info = "d = 3, groups of n <= d"),
    list(x = d2, info = "infinite-df priors given",
         prior_iw = invwishart_prior(Inf, mean_cov = diag(2)),
         prior_ig = invgamma_prior(Inf, variance = 1.3)),
    list(x = fx, info = "features x samples, baseline",
         args = list(unit = "subject", condition = "time", baseline = "0h",
                     samples = samples)))
  for (case in cases) {
    # robust fits on both roads (the default), with an outlier component
    # where the groups show one
    one <- suppressWarnings(do.call(analyse_groups, c(
      list(case$x, prior_iw = case$prior_iw, prior_ig = case$prior_ig),
      case$args)))
    lm <- suppressWarnings(do.call(analyse_contrasts, c(
      list(case$x, ~ 1, prior_iw = case$prior_iw, prior_ig = case$prior_ig),
      case$args)))
    a <- as.data.frame(one)
    b <- as.data.frame(lm)
    expect_identical(setdiff(names(b), names(a)), "df_residual",
                     info = case$info)
    expect_identical(b$df_residual,
                     ifelse(a$nreps >= 1L, a$nreps - 1L, NA_integer_),
                     info = case$info)
    expect_tables_agree(b, a, 1e-12, case$info)
    expect_identical(row.names(b), row.names(a))
    # the fits see the same summaries: the same priors, bit for bit
    for (p in c("prior_iw", "prior_ig", "prior_ss")) {
      both <- intersect(names(lm[[p]]), names(one[[p]]))
      expect_identical(unclass(lm[[p]])[both], unclass(one[[p]])[both],
                       info = paste(case$info, p))
    }
    expect_identical(lm$in_fit_iw, one$in_fit_iw)
    expect_identical(lm$in_fit_ig, one$in_fit_ig)
    if (isTRUE(case$outliers))
      expect_true(Quarvel:::has_outlier_component(lm$prior_ig) &&
                    Quarvel:::has_outlier_component(lm$prior_iw) &&
                    Quarvel:::has_outlier_component(lm$prior_ss))
  }
})

test_that("joint tests of one contrast follow the robust priors' mixture", {
  # with r = 1 PoUF and PoSF are PoUT2 and PoST2, under the two-component
  # priors as under single ones; at d = 1 PoWilks is PoHT2
  for (d in 1:2) {
    hv <- unit_data(400, 4, d, 5)
    hv[1:20] <- lapply(hv[1:20], function(m) 10 * m)
    lm <- suppressWarnings(analyse_contrasts(hv, ~ 1, joint = TRUE))
    expect_true(Quarvel:::has_outlier_component(lm$prior_ig))
    tab <- lm$tables[[1]]
    pairs <- list(c("PoUF", "PoUT2"), c("PoSF", "PoST2"),
                  if (d == 1L) c("PoWilks", "PoHT2"))
    for (pr in Filter(Negate(is.null), pairs))
      expect_equal(lm$joint[[paste0(pr[1], "_pval")]],
                   tab[[paste0(pr[2], "_pval")]], tolerance = 1e-10,
                   info = paste(d, pr[1]))
    expect_identical(lm$joint$outlier_ig, tab$outlier_ig)
  }
})

test_that("at d = 1 a contrast's PoHT2 is its PoUT2, from one fit", {
  units <- data.frame(arm = rep(c("A", "B"), each = 4))
  x <- unit_data(600, 8, 1, 12)
  for (g in 1:40) x[[g]][5:8, ] <- x[[g]][5:8, ] + 2
  res <- analyse_contrasts(x, ~ arm, samples = units)
  tab <- as.data.frame(contrast_analysis(res, "armB"))
  for (k in c("", "_pval", "_adj")) {
    expect_identical(tab[[paste0("PoHT2", k)]], tab[[paste0("PoUT2", k)]])
    expect_identical(tab[[paste0("HT2", k)]], tab[[paste0("UT2", k)]])
  }
  expect_match(res$prior_iw$same_fit, "inverse-gamma fit")
  # PoHT2 under the mapped prior's nu and Lambda, by the native routine
  given <- suppressWarnings(analyse_contrasts(
    x, ~ arm, samples = units, prior_iw = invwishart_prior(
      res$prior_iw$nu, res$prior_iw$Lambda), prior_ig = res$prior_ig))
  expect_equal(as.data.frame(contrast_analysis(given, "armB"))$PoHT2_pval,
               tab$PoHT2_pval, tolerance = 1e-12)
})

test_that("d = 1 with limma's prior gives limma's moderated t and F", {
  skip_if_not_installed("limma")
  set.seed(5)
  G <- 400
  units <- data.frame(arm = rep(c("A", "B", "C"), c(4, 4, 3)),
                      age = round(runif(11, 20, 60)),
                      row.names = paste0("u", 1:11))
  Y <- matrix(rnorm(G * 11, sd = sqrt(1 / rgamma(G, 3, 2))), G, 11,
              dimnames = list(paste0("g", 1:G), rownames(units)))
  Y[1:20, units$arm == "B"] <- Y[1:20, units$arm == "B"] + 2
  Y[3, 2] <- NA   # limma's t follows its own design rows too
  x <- lapply(seq_len(G), function(g) matrix(Y[g, ], 11, 1,
                                             dimnames = list(rownames(units),
                                                             NULL)))
  names(x) <- rownames(Y)
  two <- units$arm != "C"
  cases <- list(
    list(design = ~ arm, rows = two, contrasts = "armB", coef = "armB"),
    list(design = ~ arm + age, rows = rep(TRUE, 11),
         contrasts = c("armB", "age"), coef = c("armB", "age")),
    list(design = ~ 0 + arm, rows = rep(TRUE, 11),
         contrasts = c("armB - armA", "armC - armA"), coef = NULL))
  for (case in cases) {
    u <- units[case$rows, , drop = FALSE]
    X <- model.matrix(case$design, u)
    fit <- limma::lmFit(Y[, case$rows], X)
    if (is.null(case$coef)) {
      cm <- limma::makeContrasts(contrasts = case$contrasts, levels = X)
      fit <- limma::contrasts.fit(fit, cm)
    }
    eb <- limma::eBayes(fit)
    xs <- lapply(x, function(m) m[case$rows, , drop = FALSE])
    res <- analyse_contrasts(
      xs, case$design, case$contrasts, samples = u,
      prior_ig = invgamma_prior(eb$df.prior / 2,
                                eb$df.prior * eb$s2.prior / 2),
      prior_iw = invwishart_prior(eb$df.prior + 2,
                                  eb$df.prior * eb$s2.prior),
      prior_ss = scaledshape_prior(eb$df.prior / 2,
                                   eb$df.prior * eb$s2.prior / 2,
                                   R = matrix(1)))
    info <- deparse(case$design)
    for (j in seq_along(case$contrasts)) {
      tab <- as.data.frame(res, contrast = j)
      col <- if (is.null(case$coef)) j else case$coef[j]
      t2 <- eb$t[, col]^2
      for (s in c("PoHT2", "PoUT2", "PoST2"))
        expect_equal(tab[[s]], unname(t2), tolerance = 1e-10,
                     info = paste(info, s))
      for (s in c("PoHT2_pval", "PoUT2_pval"))
        expect_equal(tab[[s]], unname(eb$p.value[, col]), tolerance = 1e-10,
                     info = paste(info, s))
      # the per-coordinate follow-up is the moderated t itself
      top <- top_groups(res, n = Inf, by = "PoUT2", contrast = j,
                        coordinates = TRUE)
      expect_equal(top$t, unname(eb$t[top$group, col]), tolerance = 1e-10)
      expect_equal(top$df, unname(eb$df.total[match(top$group, rownames(Y))]),
                   tolerance = 1e-12)
      # and so is coordinate_tests() of the contrast as an analysis
      ct <- coordinate_tests(contrast_analysis(res, j), by = "PoUT2")
      expect_equal(ct$t, unname(eb$t[as.character(ct$group), col]),
                   tolerance = 1e-10)
    }
    if (length(case$contrasts) > 1L) {
      tt <- limma::topTable(eb, coef = case$coef, number = Inf,
                            sort.by = "none")
      joint <- as.data.frame(res, contrast = "joint")
      # limma's F takes the full design's correlation even for a group
      # with a missing unit; the design road takes the group's own
      full <- rownames(Y) != "g3"
      for (s in c("PoWilks", "PoUF"))
        expect_equal(joint[[s]][full], tt$F[full], tolerance = 1e-10,
                     info = paste(info, s))
      expect_equal(joint$PoWilks_pval[full], tt$P.Value[full],
                   tolerance = 1e-10)
    }
  }
})

test_that("HT2 is the two-sample Hotelling T2 and Wilks is manova's", {
  set.seed(6)
  arm <- rep(c("a", "b"), c(5, 4))
  x <- lapply(1:40, function(g) matrix(rnorm(27), 9, 3))
  res <- suppressWarnings(analyse_contrasts(x, ~ arm, "armb", joint = TRUE,
                                            samples = data.frame(arm = arm)))
  y <- x[[1]]
  m <- colMeans(y[arm == "b", ]) - colMeans(y[arm == "a", ])
  Sp <- (4 * cov(y[arm == "a", ]) + 3 * cov(y[arm == "b", ])) / 7
  T2 <- 5 * 4 / 9 * drop(t(m) %*% solve(Sp, m))
  tab <- as.data.frame(res)
  expect_equal(as.data.frame(res, contrast = 1)$HT2[1], T2 * 5 / (3 * 7),
               tolerance = 1e-12)
  expect_equal(tab$HT2_pval[1], pf(T2 * 5 / 21, 3, 5, lower.tail = FALSE),
               tolerance = 1e-12)
  # one contrast: each joint test is its single-contrast statistic, with
  # fitted priors and with priors of infinite df
  limits <- suppressWarnings(analyse_contrasts(
    x, ~ arm, "armb", joint = TRUE, samples = data.frame(arm = arm),
    prior_iw = invwishart_prior(Inf, mean_cov = diag(3) + 0.2),
    prior_ig = invgamma_prior(Inf, variance = 0.8),
    prior_ss = scaledshape_prior(Inf, variance = 0.9, R = diag(3))))
  pairs <- c(PoWilks = "PoHT2", Wilks = "HT2", PoUF = "PoUT2", UF = "UT2",
             PoSF = "PoST2", SF = "ST2")
  for (r in list(res, limits)) {
    joint <- as.data.frame(r, contrast = "joint")
    one <- as.data.frame(r, contrast = 1)
    for (j in names(pairs)) {
      expect_equal(joint[[j]], one[[pairs[[j]]]], tolerance = 1e-12, info = j)
      expect_equal(joint[[paste0(j, "_pval")]],
                   one[[paste0(pairs[[j]], "_pval")]], tolerance = 1e-12)
    }
  }
  # three arms, d = 3 (Rao's F) and d = 2 (exact)
  f <- factor(rep(c("a", "b", "c"), each = 4))
  for (d in 2:3) {
    x <- lapply(1:40, function(g) matrix(rnorm(12 * d), 12, d))
    res <- suppressWarnings(analyse_contrasts(x, ~ f,
                                              samples = data.frame(f = f)))
    mv <- summary(manova(x[[1]] ~ f), test = "Wilks")$stats[1, ]
    j <- as.data.frame(res, contrast = "joint")[1, ]
    expect_equal(c(j$Wilks_lambda, j$Wilks, j$Wilks_pval),
                 unname(mv[c("Wilks", "approx F", "Pr(>F)")]),
                 tolerance = 1e-12, info = paste("d =", d))
  }
})

test_that("contrasts are read as limma reads them, and never evaluated", {
  units <- data.frame(arm = rep(c("A", "B", "C"), each = 3))
  x <- unit_data(30, 9, 1, 7)
  # given priors: designs of the same span give the same joint test
  priors <- list(prior_iw = invwishart_prior(8, 5), prior_ig =
                   invgamma_prior(3, 2), prior_ss =
                   scaledshape_prior(3, 2, R = matrix(1)))
  res <- suppressWarnings(analyse_contrasts(
    x, ~ 0 + arm, samples = units,
    contrasts = c(mid = "(armB + armC)/2 - armA", "2*armB - armA*2",
                  "-armC + 1 * `armB`")))
  expect_identical(colnames(res$contrasts),
                   c("mid", "2*armB - armA*2", "-armC + 1 * `armB`"))
  expect_equal(unname(res$contrasts),
               cbind(c(-1, 0.5, 0.5), c(-2, 2, 0), c(0, 1, -1)))
  # a matrix with row names (missing rows are 0), a vector, names
  m <- matrix(c(1, -1), 2, dimnames = list(c("armC", "armA"), NULL))
  by_matrix <- suppressWarnings(analyse_contrasts(x, ~ 0 + arm, m,
                                                  samples = units))
  expect_equal(unname(by_matrix$contrasts[, 1]), c(-1, 0, 1))
  expect_identical(colnames(by_matrix$contrasts), "-armA + armC")
  by_vector <- suppressWarnings(analyse_contrasts(x, ~ 0 + arm, c(0, 2, 0),
                                                  samples = units))
  expect_identical(colnames(by_vector$contrasts), "2*armB")
  # by default every coefficient but the intercept, with the joint test
  default <- do.call(analyse_contrasts,
                     c(list(x, ~ arm, samples = units), priors))
  expect_identical(names(default$tables), c("armB", "armC"))
  expect_identical(default$joint_contrasts, c("armB", "armC"))
  # dependent contrasts: the joint test takes a basis of their span
  pairs <- do.call(analyse_contrasts, c(list(
    x, ~ 0 + arm, c("armB - armA", "armC - armA", "armC - armB"),
    samples = units), priors))
  expect_identical(pairs$joint_contrasts, c("armB - armA", "armC - armA"))
  for (s in c("PoWilks_pval", "Wilks_pval", "PoUF_pval", "PoSF_pval"))
    expect_equal(pairs$joint[[s]], default$joint[[s]], tolerance = 1e-12)
})

test_that("bad designs and contrasts are refused before the native pass", {
  units <- data.frame(arm = rep(c("A", "B"), each = 3), dose = 1:6,
                      row.names = paste0("u", 1:6))
  x <- unit_data(20, 6, 2, 8)
  x <- lapply(x, function(m) { rownames(m) <- rownames(units); m })
  X <- model.matrix(~ arm, units)
  called <- new.env()
  cases <- list(
    list(quote(analyse_contrasts(x, cbind(X, twice = 2 * X[, 2]))),
         "'design' must be of full column rank: 'twice' is a linear"),
    list(quote(analyse_contrasts(x, X[6:1, ][-1, ])),
         "'design' must be a matrix whose rows are the units"),
    list(quote(analyse_contrasts(x, unname(X)[-1, ])),
         "'design' must be a matrix with one row per unit \\(6\\)"),
    list(quote(analyse_contrasts(x, ~ arm, "armC", samples = units)),
         "'armC' names none of them"),
    list(quote(analyse_contrasts(x, ~ arm, c(0, 1, 0), samples = units)),
         "one weight per coefficient \\(2: '\\(Intercept\\)', 'armB'\\)"),
    list(quote(analyse_contrasts(x, ~ arm, c(0, 0), samples = units)),
         "'contrasts' must be contrasts with a non-zero weight"),
    list(quote(analyse_contrasts(x, ~ arm, "armB - armB", samples = units)),
         "'contrasts' must be contrasts with a non-zero weight \\('armB"),
    list(quote(analyse_contrasts(x, ~ arm, "2", samples = units)),
         "'contrasts' must be contrasts naming a coefficient"),
    list(quote(analyse_contrasts(x, ~ factor(dose), samples = units)),
         "fewer coefficients \\(6\\) than units \\(6\\)"),
    list(quote(analyse_contrasts(x, ~ arm, "armB * armB", samples = units)),
         "a product of two coefficients"),
    list(quote(analyse_contrasts(x, ~ arm, "armB + 1", samples = units)),
         "'armB \\+ 1' adds a constant"),
    list(quote(analyse_contrasts(x, ~ arm, "assign('hit', 1, called)",
                                 samples = units)),
         "'assign' is not allowed"),
    list(quote(analyse_contrasts(x, ~ arm, "armB -", samples = units)),
         "does not parse"),
    list(quote(analyse_contrasts(x, ~ arm)),
         "'design' must be a formula on the unit table, which needs a"),
    list(quote(analyse_contrasts(x, ~ age, samples = units)),
         "'age' is not one"),
    list(quote(analyse_contrasts(x, "arm")),
         "'design' must be a formula on the unit table or a numeric matrix"))
  for (case in cases) expect_refused_early(eval(case[[1]]), case[[2]])
  expect_false(exists("hit", envir = called))
  # a covariate that changes within a unit
  samples <- data.frame(subject = rep(paste0("s", 1:4), each = 2),
                        time = rep(c("0", "1"), 4),
                        arm = c("A", "A", "A", "B", "B", "B", "B", "B"))
  fx <- matrix(rnorm(10 * 8), 10, 8)
  expect_refused_early(
    analyse_contrasts(fx, ~ arm, unit = "subject", condition = "time",
                      samples = samples),
    "'arm' differs between the samples of unit 's2'")
})

test_that("a group that loses rank or residual df gets NA and a count", {
  units <- data.frame(arm = rep(c("A", "B"), each = 3))
  # group 1: no unit of arm B left; group 2: two units left (no df)
  x <- unit_data(60, 6, 2, 9, holes = list(list(1, 4:6, 1),
                                            list(2, c(1, 2, 4, 5), 2)))
  expect_warning(
    expect_warning(res <- analyse_contrasts(x, ~ arm, "armB",
                                            samples = units),
                   "1 group\\(s\\) whose complete units leave the design"),
    "1 group\\(s\\) without residual degrees of freedom")
  tab <- as.data.frame(res)
  for (s in c("PoHT2", "PoUT2", "PoST2", "HT2"))
    expect_true(all(is.na(tab[1:2, paste0(s, "_pval")])), info = s)
  expect_true(all(is.na(tab[1, c("mean1", "mean2")])))
  expect_identical(tab$df_residual[1:3], c(NA, 0L, 4L))
  expect_false(any(res$in_fit_iw[1:2] | res$in_fit_ig[1:2]))
  expect_true(all(!is.na(tab$PoHT2_pval[-(1:2)])))
  expect_identical(res$missing[c("rank_lost", "no_residual_df")],
                   list(rank_lost = 1L, no_residual_df = 1L))
  expect_output(print(res), "1 group\\(s\\) whose units leave the design")
})

test_that("the methods show each contrast as an analysis", {
  units <- data.frame(arm = rep(c("A", "B", "C"), each = 3),
                      row.names = paste0("u", 1:9))
  x <- unit_data(200, 9, 2, 10)
  for (g in 1:15) x[[g]][7:9, ] <- x[[g]][7:9, ] + 3
  names(x) <- paste0("gene", 1:200)
  res <- analyse_contrasts(x, ~ 0 + arm, c(CvsA = "armC - armA",
                                           BvsA = "armB - armA"),
                           samples = units)
  out <- capture.output(print(res))
  expect_match(out, "design: 3 coefficient\\(s\\) \\(armA, armB, armC\\) on 9",
               all = FALSE)
  expect_match(out, "smallest PoWilks p-values \\(joint test\\)", all = FALSE)
  # the fits' residual df: d k_g summed over 200 groups of 9 - 3 df
  expect_match(out, "Residual df of the fits: inverse-Wishart 2400,",
               all = FALSE)
  # as.data.frame and top_groups: the joint test by default
  expect_identical(as.data.frame(res), as.data.frame(res, contrast = "joint"))
  top <- top_groups(res, n = 5)
  expect_identical(names(top), c("group", "nreps", "df_residual",
                                 "PoWilks_lambda", "PoWilks", "PoWilks_pval",
                                 "PoWilks_adj"))
  expect_true(all(top$group %in% paste0("gene", 1:15)))
  one <- top_groups(res, n = 3, contrast = "CvsA", by = "PoUT2")
  expect_identical(one$group, top_groups(contrast_analysis(res, "CvsA"),
                                         n = 3, by = "PoUT2")$group)
  expect_true("df_residual" %in% names(one))
  s <- summary(res, fdr = 0.05)
  expect_identical(names(s$discoveries), c("CvsA", "BvsA", "joint"))
  expect_gte(s$discoveries$CvsA[1, "PoHT2"], 10L)
  expect_output(print(s), "joint test:")
  a <- contrast_analysis(res, 2)
  expect_s3_class(a, "quarvel_analysis")
  expect_identical(a$table, res$tables$BvsA)
  expect_output(print(a), "Quarvel contrast 'BvsA'")
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({ grDevices::dev.off(); unlink(path) })
  expect_identical(plot(res, contrast = "CvsA", type = "volcano"), res)
  plot(res, type = "qq")
  plot(res, contrast = 2, type = "pvalues", by = c("PoHT2", "HT2"))
  errors <- list(
    list(quote(plot(res, contrast = "joint")), "plot\\(\\) draws one contrast"),
    list(quote(top_groups(res, contrast = "DvsA")),
         "'contrast' must be a contrast's name or number \\('CvsA', 'BvsA'\\)"),
    list(quote(top_groups(res, by = "PoHT2")), "'by' must be one of"),
    list(quote(top_groups(res, coordinates = TRUE)),
         "'coordinates' must be FALSE for the joint test"),
    list(quote(contrast_analysis(res$tables)),
         "'x' must be the result of analyse_contrasts"),
    list(quote(top_groups(list())),
         "'x' must be the result of analyse_groups\\(\\) or"))
  for (e in errors) expect_error(eval(e[[1]]), e[[2]])
})

test_that("covariates come from the sample table, one value per unit", {
  set.seed(11)
  samples <- data.frame(subject = rep(paste0("s", 1:8), each = 3),
                        time = rep(c("0", "36", "69"), 8),
                        arm = rep(c("asx", "sx"), each = 12),
                        age = rep(c(30, 41, 25, 52, 36, 29, 44, 38), each = 3))
  rownames(samples) <- paste(samples$subject, samples$time, sep = "_")
  fx <- matrix(rnorm(300 * 24, 7), 300, 24,
               dimnames = list(paste0("f", 1:300), rownames(samples)))
  expect_message(
    res <- analyse_contrasts(fx, ~ arm + age, "armsx", unit = "subject",
                             condition = "time", baseline = "0",
                             samples = samples[24:1, ]),
    "the sample table was reordered")
  expect_identical(res$design[, "age"],
                   c(s1 = 30, s2 = 41, s3 = 25, s4 = 52, s5 = 36, s6 = 29,
                     s7 = 44, s8 = 38))
  # the same regression from the per-unit vectors as a list
  v <- replicate_vectors(fx, unit = "subject", condition = "time",
                         baseline = "0", samples = samples)
  units <- unique(samples[c("subject", "arm", "age")])
  rownames(units) <- units$subject
  by_list <- analyse_contrasts(as.list(v), ~ arm + age, "armsx",
                               samples = units[8:1, ])
  cols <- c("mean_36", "mean_69", "PoHT2", "PoUT2_pval", "PoST2")
  expect_equal(as.data.frame(res)[cols], as.data.frame(by_list)[cols],
               tolerance = 1e-12)
  expect_true("AveExpr" %in% names(as.data.frame(res)))
})

test_that("null data from the inverse-Wishart model give about 5% FDP", {
  # all groups null: the FDP of a data set is 1 with any discovery
  nsim <- 30
  arm <- rep(c("A", "B"), each = 3)
  set.seed(12)
  out <- t(vapply(seq_len(nsim), function(k) {
    dat <- simulate_invwishart(nu = 14, V = diag(2), effects = rep(0, 300),
                               nreps = 6)
    res <- suppressWarnings(analyse_contrasts(
      unclass(dat), ~ arm, "armB", joint = TRUE,
      samples = data.frame(arm = arm)))
    tab <- as.data.frame(res, contrast = 1)
    c(PoHT2 = sum(tab$PoHT2_adj <= 0.05),
      PoWilks = sum(res$joint$PoWilks_adj <= 0.05),
      ks = ks.test(res$joint$Wilks_pval, "punif")$p.value)
  }, numeric(3)))
  bound <- 0.05 + 2 * sqrt(0.05 * 0.95 / nsim)
  expect_lte(mean(out[, "PoHT2"] > 0), bound)
  expect_lte(mean(out[, "PoWilks"] > 0), bound)
  expect_lte(max(out[, c("PoHT2", "PoWilks")]), 5)
  # the classical Wilks test's null p-values are uniform
  expect_gt(min(out[, "ks"]) * nsim, 0.001)
})
