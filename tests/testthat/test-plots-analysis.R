# The analysis plots: every kind drawn to a PNG file of the default size,
# graphical arguments reaching the drawing calls, the effect axis, the
# labels and legends, and the numbers behind the volcano and QQ plots.

plots_fixture <- local({
  set.seed(1001)
  dat <- simulate_invwishart(nu = 10, V = diag(2),
                             effects = c(rep(0, 150), rep(2.5, 30)),
                             nreps = 60)
  dat$g1 <- dat$g1 + 3e5     # far beyond double precision: p-value 0
  suppressWarnings(list(res = analyse_groups(dat)))
})

# A design-road analysis: 600 features (more than the points drawn opaque)
# of 5 subjects at 3 times, the first 30 changed at 6h.
design_fixture <- local({
  set.seed(1004)
  design <- data.frame(subject = rep(paste0("s", 1:5), each = 3),
                       time = rep(c("0h", "2h", "6h"), 5))
  rownames(design) <- paste(design$subject, design$time, sep = "_")
  x <- matrix(rnorm(600 * 15, mean = rep(runif(600, 4, 12), 15)), 600, 15,
              dimnames = list(paste0("f", 1:600), rownames(design)))
  x[1:30, design$time == "6h"] <- x[1:30, design$time == "6h"] + 2.5
  res <- suppressMessages(analyse_groups(x, unit = "subject",
                                         condition = "time",
                                         baseline = "0h", samples = design))
  # the average expression, where the table does not carry it yet
  if (is.null(res$table[["AveExpr"]])) res$table$AveExpr <- rowMeans(x)
  list(res = res, x = x)
})

# Draws `expr` into a PNG file of the default size and says whether a
# picture came out; `keep` names a file to keep it in for looking at.
draws_png <- function(expr, keep = NULL) {
  file <- if (is.null(keep)) tempfile(fileext = ".png") else keep
  grDevices::png(file, width = 480, height = 480)
  on.exit(if (is.null(keep) && file.exists(file)) unlink(file))
  tryCatch(force(expr), finally = grDevices::dev.off())
  file.exists(file) && file.size(file) > 1000
}

test_that("every plot is drawn silently, and graphical arguments reach it", {
  res <- plots_fixture$res
  ma <- design_fixture$res
  calls <- list(
    quote(plot(res)),
    quote(plot(res, breaks = 10)),
    quote(plot(res, main = "x", xlab = "p", col = "orange")),
    quote(plot(res, by = "PoUT2", freq = FALSE, main = "one panel")),
    quote(plot(res, by = c("PoST2", "ST2"))),
    quote(plot(res, type = "volcano")),
    quote(plot(res, type = "volcano", fdr = 0.05)),
    quote(plot(res, type = "volcano", by = c("PoHT2", "UT2"), fdr = 0.01,
               main = "x", pch = 3, xlim = c(0, 5))),
    quote(plot(res, type = "volcano", coordinate = "norm", label = 5)),
    quote(plot(res, type = "volcano", by = "PoST2")),
    quote(plot(res, type = "volcano", coordinate = 2, label = 10,
               col = rep(c("blue", "orange"), 90))),
    quote(plot(res, type = "qq")),
    quote(plot(res, type = "qq", main = "x", col = "blue")),
    quote(plot(res, type = "effect")),
    quote(plot(res, type = "effect", main = "x", ylab = "F", label = 3)),
    quote(plot(ma, type = "volcano", coordinate = "6h", label = 10)),
    quote(plot(ma, type = "ma")),
    quote(plot(ma, type = "ma", by = c("PoHT2", "HT2", "PoUT2", "UT2"),
               coordinate = 2, label = 3)),
    quote(plot(ma, type = "qq")))
  for (call in calls)
    expect_true(draws_png(expect_silent(expect_invisible(eval(call)))),
                info = deparse(call))
  # what cannot be drawn is said in the panel, not an error
  d1 <- suppressWarnings(analyse_groups(list(a = c(1.5, 2.5), b = 3)))
  for (type in c("pvalues", "volcano", "qq", "effect"))
    expect_true(draws_png(expect_silent(plot(d1, type = type, label = 2))),
                info = type)
})

test_that("plot refuses arguments it cannot use", {
  res <- plots_fixture$res
  cases <- list(
    list(quote(plot(res, type = "mx")), "'type' must be one of .*\"ma\""),
    list(quote(plot(res, by = "T2")), "'by' must be statistic names among"),
    list(quote(plot(res, type = "volcano", fdr = 1)),
         "'fdr' must be a single level"),
    list(quote(plot(res, type = "volcano", coordinate = 3)),
         "'coordinate' must be .*number from 1 to 2"),
    list(quote(plot(res, type = "volcano", coordinate = 0)), "'coordinate'"),
    list(quote(plot(res, type = "volcano", coordinate = 1.5)),
         "'coordinate'"),
    list(quote(plot(res, coordinate = "36h")),
         "'coordinate' must be .*\"mean1\", \"mean2\""),
    list(quote(plot(res, coordinate = c(1, 2))), "'coordinate'"),
    list(quote(plot(res, coordinate = NA_character_)), "'coordinate'"),
    list(quote(plot(res, coordinate = TRUE)), "'coordinate'"),
    list(quote(plot(res, type = "volcano", label = -1)),
         "'label' must be a single whole number of groups to label"),
    list(quote(plot(res, type = "volcano", label = 2.5)), "'label'"),
    list(quote(plot(res, type = "volcano", label = NA)), "'label'"),
    list(quote(plot(res, type = "volcano", label = TRUE)), "'label'"),
    list(quote(plot(res, type = "volcano", label = "GBP1")), "'label'"),
    list(quote(plot(res, type = "volcano", label = 1:2)), "'label'"),
    list(quote(plot(res, type = "volcano", label = Inf)), "'label'"),
    # an input without raw values has no average expression
    list(quote(plot(res, type = "ma")),
         "MA plot needs .*'AveExpr'.* this input has no raw values"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("the effect axis: the signed effect, a chosen coordinate, the norm", {
  res <- design_fixture$res
  tab <- res$table
  cols <- Quarvel:::mean_column_names(res$conditions, res$d)
  expect_length(cols, 2L)
  axis <- function(coordinate) Quarvel:::plot_coordinate(res, coordinate)
  # the default: the signed mean coordinate of largest magnitude
  means <- as.matrix(tab[cols])
  largest <- means[cbind(seq_len(nrow(means)), max.col(abs(means)))]
  expect_equal(axis(NULL)$value, largest)
  expect_identical(axis("effect")$value, tab$effect)
  expect_true(any(axis(NULL)$value < 0))
  expect_match(axis(NULL)$label, "largest mean coordinate")
  # a coordinate by number, by condition or by column name
  for (choice in list(2, 2L, "6h", cols[2])) {
    expect_identical(axis(choice)$value, tab[[cols[2]]], info = choice)
    expect_identical(axis(choice)$label, "mean (6h)", info = choice)
  }
  expect_identical(axis(1)$value, tab[[cols[1]]])
  expect_equal(axis("norm")$value, unname(sqrt(rowSums(means^2))))
  # the volcano's points take their x from the axis, in the table's order
  pts <- Quarvel:::volcano_points(res, "PoHT2", axis(2)$value)
  expect_identical(pts$x, tab[[cols[2]]][pts$index])
  # d = 1: the signed mean, called so
  d1 <- suppressWarnings(analyse_groups(list(a = c(1.5, 2.5, -1),
                                             b = c(-3, -2.5, -4))))
  expect_identical(Quarvel:::plot_coordinate(d1, NULL),
                   list(value = d1$table$effect, label = "mean"))
  mean1 <- d1$table[[Quarvel:::mean_column_names(d1$conditions, 1L)]]
  expect_identical(d1$table$effect, mean1)
  expect_equal(Quarvel:::plot_coordinate(d1, "norm")$value, abs(mean1))
})

test_that("the volcano plot keeps p-values of 0, at the top", {
  res <- plots_fixture$res
  expect_identical(res$table$PoHT2_pval[1], 0)
  pts <- Quarvel:::volcano_points(res, "PoHT2", res$table$effect)
  expect_length(pts$y, 180L)
  expect_true(pts$zero[1])
  expect_identical(pts$y[1], pts$top)
  expect_gt(pts$top, max(pts$y[-1]))
  expect_equal(pts$y[-1], -log10(res$table$PoHT2_pval[-1]))
  expect_identical(pts$x, res$table$effect)
})

test_that("labels come from the annotation's symbols, else the group names", {
  res <- design_fixture$res
  groups <- as.character(res$table$group)
  expect_identical(Quarvel:::feature_labels_for_plot(res), groups)
  res$table$symbol <- paste0("GENE", seq_len(nrow(res$table)))
  res$table$symbol[2:3] <- c(NA, "")
  res$label_column <- "symbol"
  expect_identical(Quarvel:::feature_labels_for_plot(res),
                   c("GENE1", groups[2:3],
                     paste0("GENE", 4:nrow(res$table))))
})

test_that("the labels go to the groups of smallest p-value, apart", {
  grDevices::pdf(NULL, width = 480 / 72, height = 480 / 72)
  on.exit(grDevices::dev.off())
  set.seed(1005)
  # a tight cluster of small p-values, as at a volcano's top
  xs <- c(rnorm(10, 2, 0.02), rnorm(200))
  ys <- c(rnorm(10, 8, 0.05), abs(rnorm(200)))
  p <- 10^-ys
  plot(xs, ys)
  labels <- paste0("gene", seq_along(xs))
  expect_identical(dim(Quarvel:::label_points(xs, ys, labels, p, 0L)),
                   c(0L, 4L))
  boxes <- Quarvel:::label_points(xs, ys, labels, p, 6L)
  expect_identical(nrow(boxes), 6L)
  overlap <- outer(seq_len(6), seq_len(6), Vectorize(function(i, j) {
    i != j && Quarvel:::boxes_overlap(boxes[i, , drop = FALSE], boxes[j, ])
  }))
  expect_false(any(overlap))
  # no label covers a labelled point
  top <- order(p)[1:6]
  for (i in 1:6)
    expect_false(any(xs[top] > boxes[i, 1] & xs[top] < boxes[i, 2] &
                       ys[top] > boxes[i, 3] & ys[top] < boxes[i, 4]))
  # more labels asked than groups with p-values: as many as there are
  expect_identical(nrow(Quarvel:::label_points(1:3, 1:3, c("a", "b", "c"),
                                               c(0.1, NA, 0.2), 10L)), 2L)
})

test_that("the legend goes where it covers no point", {
  grDevices::pdf(NULL, width = 480 / 72, height = 480 / 72)
  on.exit(grDevices::dev.off())
  # points everywhere but the bottom right corner
  grid <- expand.grid(x = seq(0, 1, by = 0.02), y = seq(0, 1, by = 0.02))
  grid <- grid[!(grid$x > 0.6 & grid$y < 0.3), ]
  plot(grid$x, grid$y)
  spot <- Quarvel:::legend_spot(grid$x, grid$y, NULL, legend = "discoveries",
                                pch = 16, bty = "n", cex = 0.75)
  expect_identical(spot, "bottomright")
  # a label's box counts as an obstacle
  box <- matrix(c(0.6, 1, 0, 0.3), 1L)
  grid <- grid[!(grid$x < 0.4 & grid$y > 0.7), ]
  plot(grid$x, grid$y)
  expect_identical(Quarvel:::legend_spot(grid$x, grid$y, box,
                                         legend = "discoveries", pch = 16,
                                         bty = "n", cex = 0.75), "topleft")
})

test_that("thousands of points are drawn semi-transparent", {
  opaque <- Quarvel:::point_colours("grey35", 500L)
  clear <- Quarvel:::point_colours("grey35", 501L)
  expect_identical(opaque, "grey35")
  expect_identical(unname(grDevices::col2rgb(clear, alpha = TRUE)[4, 1]),
                   102L)
  # the discoveries a little less so
  both <- grDevices::col2rgb(Quarvel:::discovery_colours(rep(c(TRUE, FALSE),
                                                            300)),
                             alpha = TRUE)
  expect_identical(unname(both[4, 1:2]), c(153L, 102L))
})

test_that("the QQ scores follow the normal law when the prior is the truth", {
  set.seed(1002)
  Lambda <- matrix(c(2, 0.6, 0.6, 1), 2)
  V <- chol(solve(Lambda))          # Sigma_g^-1 ~ Wishart with scale V'V
  nreps <- rep(3:8, length.out = 3000)
  dat <- simulate_invwishart(nu = 9, V = V, effects = rep(0, 3000),
                             nreps = nreps)
  res <- analyse_groups(dat, prior_iw = invwishart_prior(9, Lambda),
                        prior_ig = invgamma_prior(3, 2))
  sc <- Quarvel:::prior_scores(res)
  expect_identical(dim(sc$iw), c(3000L, 2L))
  # each coordinate's variance has the F law the prior implies
  for (j in 1:2) {
    u <- pf(res$variances[, j] * (9 - 4) / Lambda[j, j], nreps - 1, 9 - 4)
    expect_equal(pnorm(sc$iw[, j]), u, tolerance = 1e-10)
    expect_gt(ks.test(sc$iw[, j], "pnorm")$p.value, 0.001)
  }
  # a prior with the wrong spread is seen
  off <- analyse_groups(dat, prior_iw = invwishart_prior(30, Lambda * 3))
  expect_lt(ks.test(Quarvel:::prior_scores(off)$iw[, 1], "pnorm")$p.value,
            1e-6)
  # the same for the inverse-gamma prior with the data drawn from it
  ig <- simulate_invgamma(shape = 3, scale = 2, d = 2, effects = rep(0, 3000),
                          nreps = nreps)
  rig <- analyse_groups(ig, prior_ig = invgamma_prior(3, 2))
  k <- 2 * (nreps - 1)
  u <- pf(rig$ss / k / (2 / 3), k, 6)
  expect_equal(pnorm(Quarvel:::prior_scores(rig)$ig), u, tolerance = 1e-10)
  expect_gt(ks.test(Quarvel:::prior_scores(rig)$ig, "pnorm")$p.value, 0.001)
  # and for the scaled-shape prior: (t_g / k_g) / (b / a) ~ F(k_g, 2a)
  R <- matrix(c(2, -0.7, -0.7, 1), 2)
  s2 <- 1 / rgamma(3000, 3, 2)
  ss <- lapply(seq_along(s2), function(g)
    matrix(rnorm(2 * nreps[g]), nreps[g]) %*% chol(s2[g] * R))
  prior <- scaledshape_prior(shape = 3, scale = 2, R = R)
  rss <- analyse_groups(ss, prior_ss = prior)
  t_g <- vapply(ss, function(m) {
    sum(diag(solve(prior$R, crossprod(scale(m, scale = FALSE)))))
  }, numeric(1))
  expect_equal(pnorm(Quarvel:::ss_scores(rss)),
               pf(t_g / k / prior$prior_variance, k, 6),
               tolerance = 1e-10)
  expect_gt(ks.test(Quarvel:::ss_scores(rss), "pnorm")$p.value, 0.001)
  # the scores keep far tails finite
  expect_true(all(is.finite(Quarvel:::f_normal_scores(c(1e-30, 1e30), 3, 5))))
  expect_true(draws_png(expect_silent(plot(res, type = "qq"))))
})

test_that("under a robust prior the QQ reference is the two-component law", {
  # 10% of the groups 30 times as variable, the robust fits' outlier
  # components in the reference: the scores are normal again
  set.seed(1004)
  G <- 4000
  s2 <- 1 / rgamma(G, 3, 2) * ifelse(runif(G) < 0.1, 30, 1)
  dat <- lapply(s2, function(v) matrix(rnorm(8, sd = sqrt(v)), 4, 2))
  res <- analyse_groups(dat)
  plain <- analyse_groups(dat, robust = FALSE)
  expect_true(Quarvel:::has_outlier_component(res$prior_ig))
  expect_gt(ks.test(Quarvel:::prior_scores(res)$ig, "pnorm")$p.value, 0.001)
  expect_gt(ks.test(Quarvel:::ss_scores(res), "pnorm")$p.value, 0.001)
  expect_lt(ks.test(Quarvel:::prior_scores(plain)$ig, "pnorm")$p.value, 1e-6)
  # the mixture's distribution function, against its definition
  f <- c(1e-3, 0.5, 2, 40)
  law <- list(pi = 0.2, kappa = 10)
  expect_equal(exp(Quarvel:::mixture_log_pf(f, 3, 6, law, TRUE)),
               0.8 * pf(f, 3, 6) + 0.2 * pf(f / 10, 3, 6), tolerance = 1e-12)
})

test_that("with an infinite prior df the QQ reference is the chi-square limit", {
  set.seed(1003)
  Sigma0 <- matrix(c(1.5, -0.4, -0.4, 0.8), 2)
  nreps <- rep(3:6, length.out = 2000)
  dat <- lapply(nreps, function(n) matrix(rnorm(2 * n), n) %*% chol(Sigma0))
  names(dat) <- paste0("g", seq_along(dat))
  res <- analyse_groups(dat)
  # the priors every group's covariance is known under
  res$prior_iw <- list(model = "invwishart", nu = Inf, mean_cov = Sigma0)
  res$prior_ig <- list(model = "invgamma", shape = Inf, scale = Inf,
                       prior_variance = 1.1)
  sc <- Quarvel:::prior_scores(res)
  for (j in 1:2) {
    u <- pchisq(res$variances[, j] * (nreps - 1) / Sigma0[j, j], nreps - 1)
    expect_equal(pnorm(sc$iw[, j]), u, tolerance = 1e-10)
    expect_gt(ks.test(sc$iw[, j], "pnorm")$p.value, 0.001)
  }
  expect_equal(pnorm(sc$ig), pchisq(res$ss / 1.1, 2 * (nreps - 1)),
               tolerance = 1e-10)
  expect_true(draws_png(expect_silent(plot(res, type = "qq"))))
})
