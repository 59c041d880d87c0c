# What the table carries besides the statistics: the containers' feature
# annotation, the feature IDs as row names, syntactic mean columns and the
# average expression; the per-coordinate follow-up of the joint tests; the
# export to a file.

# 30 features of 4 subjects at 0h, 36h and 69h, with one sample outside the
# design (no condition) and one missing value; features 1-3 change.
annotated_design <- function() {
  set.seed(1701)
  samples <- data.frame(subject = c(rep(paste0("s", 1:4), each = 3), "s9"),
                        time = c(rep(c("0h", "36h", "69h"), 4), NA),
                        row.names = sprintf("S%02d", 1:13))
  G <- 30
  x <- matrix(rnorm(G * 13, mean = 7), G, 13,
              dimnames = list(sprintf("probe%02d", 1:G), rownames(samples)))
  x[1:3, samples$time %in% "69h"] <- x[1:3, samples$time %in% "69h"] + 3
  x[5, 2] <- NA
  genes <- data.frame(SYMBOL = sprintf("GENE%d", 1:G),
                      chrom = rep(c("1", "X"), length.out = G),
                      group = rep(c("a", "b", "c"), 10),   # clashes
                      row.names = rownames(x))
  list(x = x, samples = samples, genes = genes)
}

test_that("every container's annotation rides along, rows named by feature", {
  dat <- annotated_design()
  ref_cols <- c("group", "SYMBOL", "chrom", "group_1", "nreps",
                "mean_36h", "mean_69h", "AveExpr", "effect")
  forms <- list(EList = function() {
    new("EList", list(E = dat$x, targets = dat$samples, genes = dat$genes))
  }, SummarizedExperiment = function() {
    rd <- S4Vectors::DataFrame(dat$genes, check.names = FALSE)
    rd$ids <- S4Vectors::SimpleList(as.list(seq_len(nrow(dat$x))))  # list
    SummarizedExperiment::SummarizedExperiment(
      assays = list(logexpr = dat$x), colData = dat$samples, rowData = rd)
  }, ExpressionSet = function() {
    Biobase::ExpressionSet(
      dat$x, phenoData = Biobase::AnnotatedDataFrame(dat$samples),
      featureData = Biobase::AnnotatedDataFrame(dat$genes))
  })
  needs <- c(EList = "limma", SummarizedExperiment = "SummarizedExperiment",
             ExpressionSet = "Biobase")
  plain <- analyse_groups(dat$x, unit = "subject", condition = "time",
                          baseline = "0h", samples = dat$samples)
  expect_null(plain$annotation)
  expect_null(plain$label_column)
  for (form in names(forms)) {
    if (!requireNamespace(needs[[form]], quietly = TRUE)) next
    res <- analyse_groups(forms[[form]](), unit = "subject",
                          condition = "time", baseline = "0h")
    tab <- as.data.frame(res)
    expect_identical(names(tab)[1:9], ref_cols, info = form)
    expect_identical(rownames(tab), rownames(dat$x), info = form)
    expect_identical(tab$SYMBOL, dat$genes$SYMBOL, info = form)
    expect_identical(tab$group_1, dat$genes$group, info = form)
    expect_identical(res$label_column, "SYMBOL", info = form)
    expect_identical(res$annotation,
                     `names<-`(dat$genes, c("SYMBOL", "chrom", "group_1")),
                     info = form)
    # the statistics are the plain matrix's
    expect_identical(tab[-(2:4)], as.data.frame(plain), info = form)
    top <- top_groups(res, n = 3)
    expect_identical(names(top),
                     c(ref_cols[-9], "PoHT2", "PoHT2_pval", "PoHT2_adj"),
                     info = form)
    expect_identical(rownames(top), top$group, info = form)
    expect_setequal(top$SYMBOL, c("GENE1", "GENE2", "GENE3"))
    expect_output(print(res), "group +SYMBOL +nreps")
  }
})

test_that("the label column is the annotation's gene symbols", {
  cases <- list(
    list(c("ID", "SYMBOL"), "SYMBOL"),
    list(c("ID", "gene_name", "Symbol"), "Symbol"),   # a symbol goes first
    list(c("ID", "GeneName"), "GeneName"),
    list(c("ID", "hgnc_symbol"), "hgnc_symbol"),
    list(c("ID", "GENENAME"), NULL),                  # a description
    list(c("ID", "desc"), NULL))
  for (case in cases) {
    ann <- as.data.frame(setNames(rep(list(c("a", "b")), length(case[[1]])),
                                  case[[1]]))
    expect_identical(Quarvel:::label_column(ann), case[[2]],
                     info = paste(case[[1]], collapse = ","))
  }
  # numbers and empty columns are no labels
  expect_null(Quarvel:::label_column(data.frame(symbol = 1:2)))
  expect_null(Quarvel:::label_column(data.frame(symbol = c(NA, NA))))
})

test_that("row names are the feature IDs made unique; AveExpr the raw average", {
  dat <- annotated_design()
  x <- dat$x
  rownames(x)[2] <- rownames(x)[1]
  res <- analyse_groups(x, unit = "subject", condition = "time",
                        baseline = "0h", samples = dat$samples)
  tab <- as.data.frame(res)
  expect_identical(tab$group[1:3], rownames(x)[1:3])
  expect_identical(rownames(tab)[1:3], c("probe01", "probe01.1", "probe03"))
  # the 12 samples of the design, baseline included; the missing value and
  # the sample outside the design left out
  used <- !is.na(dat$samples$time)
  expect_equal(tab$AveExpr, unname(rowMeans(x[, used], na.rm = TRUE)),
               tolerance = 1e-14)
  # without a baseline, over the conditions' samples only (values near 0,
  # as changes would be)
  x <- x - 7
  late <- factor(dat$samples$time, levels = c("36h", "69h"))
  res2 <- analyse_groups(x, unit = "subject", condition = late,
                         samples = dat$samples)
  expect_equal(res2$table$AveExpr,
               unname(rowMeans(x[, !is.na(late)], na.rm = TRUE)),
               tolerance = 1e-13)
  # a feature without any value has none
  x[4, ] <- NA
  res3 <- suppressWarnings(analyse_groups(x, unit = "subject",
                                          condition = "time",
                                          samples = dat$samples))
  expect_true(is.na(res3$table$AveExpr[4]))
  # the other input forms have no raw values
  expect_false("AveExpr" %in% names(analyse_groups(as.list(
    replicate_vectors(dat$x, "subject", "time", "0h", dat$samples)))$table))
})

test_that("labels are found distinct as anyNA and anyDuplicated find them", {
  distinct <- Quarvel:::labels_distinct
  many <- sprintf("f%06d", 1:3e5)
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    list(many, TRUE),
    list(replace(many, 2.9e5, "f000017"), FALSE),   # one label twice
    list(replace(many, 7, NA), FALSE),
    list(character(0), TRUE), list("a", TRUE), list(NA_character_, FALSE),
    # the same text in two encodings: only R's comparison can match them
    list(c(latin, enc2utf8(latin)), FALSE),
    list(c("caf\u00e9", "caf\u00e8"), TRUE),
    list(c("caf\u00e9", "cafe"), FALSE),  # UTF-8 and ASCII: left to R
    list(c("a", "b", "a"), FALSE))
  for (t in c(1L, 8L)) withr::with_options(list(quarvel.threads = t), {
    for (cs in cases) {
      ids <- cs[[1]]
      expect_identical(distinct(ids), cs[[2]],
                       label = sprintf("%s at %d threads",
                                       paste(utils::head(ids, 3),
                                             collapse = " "), t))
      # never distinct where R finds a repeat or a missing label
      if (anyNA(ids) || anyDuplicated(ids)) expect_false(distinct(ids))
    }
  })
})

test_that("the mean columns have syntactic names, stable over the inputs", {
  set.seed(1702)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 8),
                             nreps = 4)
  named <- function(nm) lapply(dat, `colnames<-`, nm)
  cases <- list(
    list(named(c("36h", "69h")), c("mean_36h", "mean_69h")),
    list(named(c("a b", "a.b")), c("mean_a.b", "mean_a.b.1")),
    list(named(c("", "-1")), c("mean1", "mean_.1")),
    list(dat, c("mean1", "mean2")),
    list(lapply(dat, function(m) m[, 1, drop = FALSE]), "mean"),
    list(lapply(named(c("x", "y")), function(m) m[, 1, drop = FALSE]),
         "mean_x"))
  for (case in cases) {
    res <- analyse_groups(case[[1]])
    cols <- case[[2]]
    expect_identical(names(res$table)[seq_along(cols) + 2L], cols,
                     info = paste(cols, collapse = ","))
    expect_identical(make.names(cols), cols)
  }
})

# The coordinate tests must be the joint test itself at d = 1, with any
# prior, fitted or given, finite or not.
test_that("at d = 1 a coordinate's t^2 and p-value are the joint test's", {
  set.seed(1703)
  dat <- simulate_invwishart(nu = 8, V = matrix(1), nreps = rep(3:6, 10),
                             effects = c(rep(0, 30), rep(2, 10)))
  priors <- list(
    fitted = list(),
    finite = list(prior_iw = invwishart_prior(7, 2),
                  prior_ig = invgamma_prior(2, 3)),
    infinite = list(prior_iw = invwishart_prior(Inf, mean_cov = 0.5),
                    prior_ig = invgamma_prior(Inf, variance = 0.7)))
  for (p in names(priors)) {
    res <- do.call(analyse_groups, c(list(dat), priors[[p]]))
    for (by in c("PoHT2", "HT2", "PoUT2", "UT2")) {
      ct <- coordinate_tests(res, by = by)
      info <- paste(p, by)
      expect_equal(ct$t^2, res$table[[by]], tolerance = 1e-10, info = info)
      expect_equal(ct$pval, res$table[[paste0(by, "_pval")]],
                   tolerance = 1e-10, info = info)
      expect_identical(ct$estimate, res$table$mean, info = info)
    }
  }
  expect_identical(unique(coordinate_tests(res)$df), Inf)
})

test_that("at d = 1 the coordinate tests are limma's moderated t", {
  skip_if_not_installed("limma")
  set.seed(1704)
  dat <- simulate_invgamma(shape = 3, scale = 2, d = 1,
                           effects = c(rep(0, 170), rep(2, 30)), nreps = 4)
  Y <- t(vapply(dat, as.vector, numeric(4)))
  fit <- limma::eBayes(limma::lmFit(Y, matrix(1, 4, 1)))
  tt <- limma::topTable(fit, number = Inf, sort.by = "none", confint = 0.9)
  d0 <- fit$df.prior
  s0 <- fit$s2.prior
  # the same prior as an inverse-gamma law, and as an inverse-Wishart one
  # (Lambda / sigma^2 ~ chi2(nu - 2))
  res <- analyse_groups(dat, prior_ig = invgamma_prior(d0 / 2, d0 * s0 / 2),
                        prior_iw = invwishart_prior(d0 + 2, d0 * s0))
  for (by in c("PoUT2", "PoHT2")) {
    ct <- coordinate_tests(res, by = by, level = 0.9)
    expect_equal(ct$t, as.vector(fit$t), tolerance = 1e-12, info = by)
    expect_equal(ct$pval, as.vector(fit$p.value), tolerance = 1e-12,
                 info = by)
    expect_equal(ct$df, fit$df.total, tolerance = 1e-12, info = by)
    expect_equal(ct$lower, tt$CI.L, tolerance = 1e-12, info = by)
    expect_equal(ct$upper, tt$CI.R, tolerance = 1e-12, info = by)
  }
})

test_that("for d > 1 each coordinate follows its own law", {
  set.seed(1705)
  d <- 3
  Lambda <- matrix(c(3, 1, 0.5, 1, 2, 0.3, 0.5, 0.3, 1), 3)
  nu <- 12
  G <- 2000
  nreps <- rep(4:7, length.out = G)
  dat <- simulate_invwishart(nu = nu, V = chol(solve(Lambda)),
                             effects = rep(0, G), nreps = nreps)
  res <- analyse_groups(dat, prior_iw = invwishart_prior(nu, Lambda),
                        prior_ig = invgamma_prior(3, 2))
  ct <- coordinate_tests(res, level = 0.9)
  expect_identical(nrow(ct), as.integer(G * d))
  expect_identical(levels(ct$coordinate), c("1", "2", "3"))
  for (j in seq_len(d)) {
    cj <- ct[ct$coordinate == j, ]
    # coordinate j alone is a d = 1 analysis under the marginal prior,
    # Lambda_jj / Sigma_jj ~ chi2(nu - 2d)
    one <- analyse_groups(lapply(dat, function(m) m[, j, drop = FALSE]),
                          prior_iw = invwishart_prior(nu - 2 * d + 2,
                                                      Lambda[j, j]),
                          prior_ig = invgamma_prior(3, 2))
    expect_equal(cj$t^2, one$table$PoHT2, tolerance = 1e-10)
    expect_equal(cj$pval, one$table$PoHT2_pval, tolerance = 1e-10)
    # under the true prior the null p-values are uniform and the 90%
    # intervals cover 0 at their level
    expect_gt(ks.test(cj$pval, "punif")$p.value, 0.001)
    cover <- mean(cj$lower <= 0 & 0 <= cj$upper)
    expect_lt(abs(cover - 0.9), 3 * sqrt(0.9 * 0.1 / G))
  }
  # the classical tests are base R's one-sample t tests
  ht <- coordinate_tests(res, by = "HT2", level = 0.9)
  for (g in c(1, 2, 7)) {
    for (j in seq_len(d)) {
      ref <- t.test(dat[[g]][, j], conf.level = 0.9)
      row <- ht[(g - 1) * d + j, ]
      expect_equal(row$t, unname(ref$statistic), tolerance = 1e-12)
      expect_equal(row$pval, ref$p.value, tolerance = 1e-12)
      expect_equal(c(row$lower, row$upper), as.vector(ref$conf.int),
                   tolerance = 1e-12)
    }
  }
  # the common-variance tests pool the coordinates' sums of squares
  ut <- coordinate_tests(res, by = "UT2")
  m <- dat[[5]]
  s2 <- sum(scale(m, scale = FALSE)^2) / (d * (nrow(m) - 1))
  expect_equal(ut$t[13:15], colMeans(m) / sqrt(s2 / nrow(m)),
               tolerance = 1e-12)
  expect_identical(ut$df[13], d * (nrow(m) - 1))
})

test_that("the inverse-gamma coordinate tests have their law under the truth", {
  set.seed(1706)
  G <- 2000
  dat <- simulate_invgamma(shape = 3, scale = 2, d = 2, effects = rep(0, G),
                           nreps = rep(3:5, length.out = G))
  res <- analyse_groups(dat, prior_ig = invgamma_prior(3, 2))
  ct <- coordinate_tests(res, by = "PoUT2")
  for (j in 1:2)
    expect_gt(ks.test(ct$pval[ct$coordinate == j], "punif")$p.value, 0.001)
})

test_that("coordinate tests are NA where the joint test is, and are checked", {
  set.seed(1707)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 20),
                             nreps = 4)
  dat <- lapply(dat, `colnames<-`, c("36h", "69h"))
  dat$g3 <- dat$g3[1:2, ]                    # n <= d: no HT2
  dat$g4 <- dat$g4[1, , drop = FALSE]        # one replicate: nothing
  res <- suppressWarnings(analyse_groups(dat))
  ht <- coordinate_tests(res, by = "HT2")
  expect_identical(levels(ht$coordinate), c("36h", "69h"))
  for (k in c("se", "t", "df", "pval", "lower", "upper")) {
    expect_true(all(is.na(ht[[k]][5:8])), info = k)
    expect_false(anyNA(ht[[k]][-(5:8)]), info = k)
  }
  expect_identical(ht$estimate[5:6], unname(colMeans(dat$g3)))
  po <- coordinate_tests(res)
  expect_false(anyNA(po$pval[5:6]))
  expect_true(all(is.na(po$pval[7:8])))
  # a prior that could not be fitted gives no tests
  few <- suppressWarnings(analyse_groups(dat[c(1, 4)]))
  expect_true(all(is.na(coordinate_tests(few, by = "PoUT2")$pval)))
  # beside the ranked table: the same numbers, named after the means
  top <- top_groups(res, n = 4, coordinates = TRUE, level = 0.8)
  expect_identical(names(top)[-(1:7)],
                   c(paste0(c("se", "t", "pval", "lower", "upper"), "_36h"),
                     paste0(c("se", "t", "pval", "lower", "upper"), "_69h"),
                     "df"))
  wide <- coordinate_tests(res, level = 0.8)
  at <- match(top$group, wide$group) + 1L    # each group's second coordinate
  expect_identical(top$upper_69h, wide$upper[at])
  expect_identical(top$df, wide$df[at])
  bad <- list(
    list(quote(coordinate_tests(res$table)), "'x' must be the result"),
    list(quote(coordinate_tests(res, by = "T2")), "'by' must be one of"),
    list(quote(coordinate_tests(res, level = 1)), "'level' must be a single"),
    list(quote(top_groups(res, coordinates = NA)), "'coordinates' must be"),
    list(quote(top_groups(res, coordinates = TRUE, level = 95)),
         "'level' must be"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
})

test_that("write_results writes every column and reads back", {
  skip_if_not_installed("limma")
  dat <- annotated_design()
  el <- new("EList", list(E = dat$x, targets = dat$samples, genes = dat$genes))
  res <- analyse_groups(el, unit = "subject", condition = "time",
                        baseline = "0h")
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  expect_invisible(out <- write_results(res, path))
  expect_identical(out, path)
  back <- read.csv(path, stringsAsFactors = FALSE)
  tab <- as.data.frame(res)
  rownames(tab) <- NULL
  expect_equal(back, tab, tolerance = 1e-14)
  # with the coordinates' tests
  write_results(res, path, coordinates = TRUE, by = "PoUT2")
  back <- read.csv(path)
  expect_identical(names(back),
                   c(names(tab), names(top_groups(res, coordinates = TRUE,
                                                  by = "PoUT2"))[-(1:11)]))
  expect_equal(back$t_69h, coordinate_tests(res, "PoUT2")$t[c(FALSE, TRUE)],
               tolerance = 1e-14)
  expect_error(write_results(res, file.path(tempfile(), "x.csv")),
               "'file' must be a path in an existing directory")
  expect_error(write_results(res, 3), "'file' must be the path")
})
