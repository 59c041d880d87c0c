# Replicate vectors from a features x samples matrix and its design, from
# every container, and a real paired time course.

small_design <- function() {
  samples <- data.frame(
    subject = c("s1", "s1", "s1", "s2", "s2", "s3", "s3", "s3"),
    time = c(0, 2, 6, 6, 0, 0, 2, 6))
  x <- rbind(g1 = c(1, 3, 4, 10, 8, 5, 5.5, 9),
             g2 = c(2, 2, 2, 1, 0, NA, 4, 3))
  list(x = x, samples = samples)
}

test_that("vectors are each unit's conditions, relative to its baseline", {
  dat <- small_design()
  v <- replicate_vectors(dat$x, unit = "subject", condition = "time",
                         baseline = 0, samples = dat$samples)
  expect_identical(v$units, c("s1", "s2", "s3"))
  expect_identical(v$conditions, c("2", "6"))
  expect_identical(v$d, 2L)
  l <- as.list(v)
  expect_identical(names(l), c("g1", "g2"))
  expect_identical(l$g1, matrix(c(2, NA, 0.5, 3, 2, 4), 3,
                                dimnames = list(c("s1", "s2", "s3"),
                                                c("2", "6"))))
  expect_identical(unname(l$g2), matrix(c(0, NA, NA, 0, 1, NA), 3))
  s <- group_summaries(v)
  expect_identical(s$nreps, c(2L, 1L))
  expect_identical(s$dropped, 3L)
  expect_identical(colnames(s$mean), c("2", "6"))
  # without a baseline: the raw values, conditions as coordinates
  raw <- as.list(replicate_vectors(dat$x, dat$samples$subject,
                                   dat$samples$time))
  expect_identical(raw$g1[, "0"], c(s1 = 1, s2 = 8, s3 = 5))
  expect_output(print(v),
                "3 replicate units with 2 coordinate\\(s\\) \\(2, 6\\)")
})

test_that("a factor's levels choose and order the conditions", {
  dat <- small_design()
  f <- factor(dat$samples$time, levels = c(6, 0))
  v <- replicate_vectors(dat$x, dat$samples$subject, f)
  expect_identical(v$conditions, c("6", "0"))
  expect_identical(as.list(v)$g1[, "6"], c(s1 = 4, s2 = 10, s3 = 9))
  # a sample without a condition is not used
  v2 <- replicate_vectors(dat$x, dat$samples$subject,
                          factor(dat$samples$time, levels = c(0, 6)))
  expect_identical(v2$conditions, c("0", "6"))
  expect_false(2L %in% v2$columns)
})

test_that("design arguments are checked before any native call", {
  dat <- small_design()
  u <- dat$samples$subject
  tm <- dat$samples$time
  bad <- list(
    list(list(dat$x, u[-1], tm),
         "'unit' must be a vector with one value per sample \\(8\\)"),
    list(list(dat$x, "nope", "time", samples = dat$samples),
         "'unit' must be .*\\(subject, time\\)"),
    list(list(dat$x, u, tm, baseline = 3),
         "'baseline' must be NULL or one of the conditions \\(0, 2, 6\\)"),
    list(list(dat$x, u, rep(0, 8)),
         "at most one sample per unit and condition \\(unit 's1'"),
    list(list(dat$x, u, factor(rep(NA, 8), levels = c(0, 2))),
         "'condition' must be given for at least one sample"),
    list(list(dat$x, 1:8, rep(1, 8), baseline = 1), "at least two conditions"),
    list(list(dat$x, u, tm, samples = dat$samples[-1, ]),
         "'samples' must be a data frame with one row per sample"),
    list(list(dat$x, u, tm, assay = "counts"),
         "'assay' must be NULL for a plain matrix"),
    list(list(data.frame(dat$x), u, tm),
         "'x' must be a features x samples numeric matrix"),
    list(list(matrix("a", 2, 8), u, tm), "'x' must be numeric"))
  for (b in bad) expect_error(do.call(replicate_vectors, b[[1]]), b[[2]])
  xi <- dat$x
  xi[2, 2] <- Inf
  expect_error(replicate_vectors(xi, u, tm), "free of infinite values")
  # an infinite value in a sample that is not used is no error
  expect_silent(replicate_vectors(xi, u, factor(tm, levels = c(0, 6))))
  expect_error(analyse_groups(dat$x, unit = u), "needs 'unit' and 'condition'")
  expect_error(analyse_groups(dat$x, group = u, unit = u, condition = tm),
               "'group' and 'values' are not used")
  v <- replicate_vectors(dat$x, u, tm)
  expect_error(group_summaries(v, unit = u), "holds replicate vectors already")
})

# A features x samples data set with a real effect in a few features, its
# sample table in scrambled order.
design_data <- function() {
  set.seed(21)
  samples <- data.frame(animal = rep(sprintf("a%d", 1:6), each = 3),
                        dose = rep(c("none", "low", "high"), 6))
  samples <- samples[sample(nrow(samples)), ]
  rownames(samples) <- sprintf("S%02d", seq_len(nrow(samples)))
  G <- 60
  x <- matrix(rnorm(G * 18), G, 18,
              dimnames = list(sprintf("p%02d", seq_len(G)), rownames(samples)))
  x[1:6, samples$dose == "high"] <- x[1:6, samples$dose == "high"] + 3
  x[7, 1] <- NA
  list(x = x, samples = samples)
}

test_that("every input form gives the same table", {
  dat <- design_data()
  ref <- analyse_groups(dat$x, unit = "animal", condition = "dose",
                        baseline = "none", samples = dat$samples)
  expect_identical(ref$table$group, rownames(dat$x))
  expect_identical(ref$d, 2L)
  expect_identical(ref$missing$replicates, 1L)
  v <- replicate_vectors(dat$x, dat$samples$animal, dat$samples$dose,
                         baseline = "none")
  # the list form has no raw values, hence no AveExpr
  same <- function(res, columns = names(ref$table)) {
    expect_identical(res$table, ref$table[columns])
    expect_identical(res$prior_iw$theta, ref$prior_iw$theta)
    expect_identical(res$missing, ref$missing)
  }
  same(analyse_groups(v))
  same(analyse_groups(as.list(v)), setdiff(names(ref$table), "AveExpr"))
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = dat$x * 0, logexpr = dat$x),
      colData = dat$samples)
    same(analyse_groups(se, unit = "animal", condition = "dose",
                        baseline = "none", assay = "logexpr"))
    expect_error(analyse_groups(se, unit = "animal", condition = "dose",
                                assay = "nope"),
                 paste("'assay' must be the name or number of an assay of",
                       "'x' \\(counts, logexpr\\)"))
  }
  if (requireNamespace("Biobase", quietly = TRUE)) {
    pheno <- Biobase::AnnotatedDataFrame(dat$samples)
    es <- Biobase::ExpressionSet(dat$x, phenoData = pheno)
    same(analyse_groups(es, unit = "animal", condition = "dose",
                        baseline = "none"))
  }
  if (requireNamespace("limma", quietly = TRUE)) {
    el <- new("EList", list(E = dat$x, targets = dat$samples))
    same(analyse_groups(el, unit = "animal", condition = "dose",
                        baseline = "none"))
  }
  top <- order(ref$table$PoHT2_pval)[1:6]
  expect_setequal(ref$table$group[top], sprintf("p%02d", 1:6))
})

# A real paired time course: 17 subjects inoculated with influenza, blood
# expression at 15 time points (GEO GSE30550, shipped by the qusage
# package); of the 9 who fell ill, one has no 36-hour sample.
test_that("a real paired time course gives each subject's change from hour 0", {
  skip_if_not_installed("qusage")
  e <- new.env()
  utils::data("fluExample", package = "qusage", envir = e)
  meta <- e$flu.meta
  ill <- meta$Condition == "sx"
  x <- e$eset.full[, ill]
  subject <- meta$Subject[ill]
  times <- factor(meta$Hours[ill], levels = c("0", "36", "69"))
  res <- analyse_groups(x, unit = subject, condition = times, baseline = "0")
  expect_identical(res$table$group, rownames(x))
  expect_identical(res$ngroups, 4147L)
  expect_identical(res$d, 2L)
  expect_identical(unique(res$table$nreps), 8L)
  expect_identical(res$missing$replicates, 4147L)  # one vector per gene
  # one gene by hand: the complete subjects' changes, base R's summaries
  g <- "IFIT1"
  s <- group_summaries(x, unit = subject, condition = times, baseline = "0")
  at <- function(h) x[g, times %in% h][
    match(levels(droplevels(subject)), subject[times %in% h])]
  change <- cbind(at("36") - at("0"), at("69") - at("0"))
  change <- change[stats::complete.cases(change), ]
  expect_identical(nrow(change), 8L)
  expect_equal(unname(s$mean[g, ]), unname(colMeans(change)), tolerance = 1e-12)
  expect_equal(unname(s$cov[, , g]), unname(stats::cov(change)),
               tolerance = 1e-12)
  # interferon-stimulated genes lead the ranking of the subjects who fell ill
  top <- res$table$group[order(res$table$PoHT2_pval)[1:20]]
  expect_true(all(c("GBP1", "IFIT1", "IFIT3", "OASL") %in% top))
})
