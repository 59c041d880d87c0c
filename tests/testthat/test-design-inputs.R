# Ordinary design inputs that used to give silent wrong answers or unhelpful
# errors: a sample table out of the columns' order, a container whose first
# assay is raw counts, a time course without its baseline, numeric labels,
# unused factor levels, a column name without a table, logical conditions.

# 6 subjects at 3 times, a large subject effect, and a change at 2h and 6h
# in the first 8 of 40 features: only a correct pairing finds them.
paired_design <- function() {
  set.seed(417)
  des <- data.frame(subject = rep(sprintf("s%d", 1:6), each = 3),
                    time = rep(c("0h", "2h", "6h"), 6))
  rownames(des) <- sprintf("S%02d", 1:18)
  G <- 40
  subject_effect <- matrix(rnorm(G * 6, sd = 3), G, 6)[, rep(1:6, each = 3)]
  x <- subject_effect + matrix(rnorm(G * 18, sd = 0.5), G, 18,
                               dimnames = list(sprintf("f%02d", 1:G),
                                               rownames(des)))
  later <- des$time != "0h"
  x[1:8, later] <- x[1:8, later] + 1.5
  list(x = x, des = des, true = sprintf("f%02d", 1:8))
}

top8 <- function(res) res$table$group[order(res$table$PoHT2_pval)[1:8]]

test_that("the sample table is matched to the columns by name", {
  dat <- paired_design()
  ref <- analyse_groups(dat$x, unit = "subject", condition = "time",
                        baseline = "0h", samples = dat$des)
  expect_setequal(top8(ref), dat$true)
  ref_cols <- replicate_vectors(dat$x, "subject", "time", "0h",
                                samples = dat$des)$columns
  set.seed(2)
  shuffled <- dat$des[sample(18), ]
  # the issue's case: the shuffled table gives the ordered table's result
  expect_message(
    res <- analyse_groups(dat$x, unit = "subject", condition = "time",
                   baseline = "0h", samples = shuffled),
    "reordered to the columns of 'x' \\(matched by its row names\\)")
  expect_identical(res$table, ref$table)
  by_column <- function(tab, sample) {
    tab$sample <- sample
    rownames(tab) <- NULL
    tab
  }
  cases <- list(
    list(shuffled, "by its row names"),
    list(by_column(shuffled, rownames(shuffled)), "by its column 'sample'"),
    list(by_column(shuffled, factor(rownames(shuffled))),
         "by its column 'sample'"),
    list(by_column(dat$des, rownames(dat$des)), NA))
  for (case in cases) {
    expect_message(
      v <- replicate_vectors(dat$x, "subject", "time", "0h",
                             samples = case[[1]]),
      if (is.na(case[[2]])) NA else case[[2]])
    expect_identical(v$columns, ref_cols)
  }
  # without column names the table is read by position, as it always was:
  # the same shuffled table then pairs the wrong samples
  pos <- expect_silent(replicate_vectors(unname(dat$x), "subject", "time",
                                         "0h", samples = shuffled))
  expect_false(identical(pos$columns, ref_cols))
  wrong <- analyse_groups(`rownames<-`(unname(dat$x), rownames(dat$x)),
                          unit = "subject", condition = "time",
                          baseline = "0h", samples = shuffled)
  expect_lt(sum(top8(wrong) %in% dat$true), 8)
})

test_that("a sample table that cannot be matched is refused", {
  dat <- paired_design()
  fix <- "set rownames\\(samples\\) <- colnames\\(x\\)"
  unnamed <- dat$des
  rownames(unnamed) <- NULL
  typo <- dat$des
  typo$sample <- rownames(typo)
  typo$sample[3] <- "S3"
  rownames(typo) <- NULL
  for (tab in list(unnamed, typo))
    expect_error(replicate_vectors(dat$x, "subject", "time", samples = tab),
                 paste0("'samples' must be matched to the columns of 'x'.*",
                        fix))
  dup <- dat$x
  colnames(dup)[2] <- colnames(dup)[1]
  expect_error(replicate_vectors(dup, "subject", "time", samples = dat$des),
               "'x' must be a matrix of distinct column names")
  # a table that names no design column is not read, so not matched
  expect_silent(replicate_vectors(dat$x, dat$des$subject, dat$des$time,
                                  samples = unnamed))
})

test_that("a container's own sample table is matched to its columns", {
  dat <- paired_design()
  ref <- replicate_vectors(dat$x, "subject", "time", "0h", samples = dat$des)
  skip_if_not_installed("limma")
  set.seed(3)
  perm <- sample(18)
  targets <- data.frame(sample = rownames(dat$des), dat$des)[perm, ]
  rownames(targets) <- NULL
  el <- new("EList", list(E = dat$x, targets = targets))
  expect_message(v <- replicate_vectors(el, "subject", "time", "0h"),
                 "matched by its column 'sample'")
  expect_identical(v$columns, ref$columns)
  # targets without sample names are in the columns' order, as limma reads
  # them
  plain <- new("EList", list(E = dat$x, targets = `rownames<-`(dat$des, NULL)))
  expect_identical(
    expect_silent(replicate_vectors(plain, "subject", "time", "0h"))$columns,
    ref$columns)
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(logexpr = dat$x), colData = dat$des)
  expect_identical(
    expect_silent(replicate_vectors(se, "subject", "time", "0h"))$columns,
    ref$columns)
})

test_that("the assay used is named, and raw counts are warned about", {
  dat <- paired_design()
  set.seed(8)
  counts <- matrix(rpois(length(dat$x), 200), nrow(dat$x),
                   dimnames = dimnames(dat$x))
  counts_warning <- paste("non-negative whole numbers up to \\d+ and look",
                          "like raw counts.*limma::voom")
  # the count check, on plain matrices
  cases <- list(
    list(counts, paste("the values of 'x' are", counts_warning)),
    list(counts * 0 + 50, NA),             # whole numbers, but small
    list(counts - 300, NA),                # negative
    list(counts + 0.5, NA),
    list(dat$x, NA))
  for (case in cases)
    expect_warning(replicate_vectors(case[[1]], "subject", "time",
                                     samples = dat$des), case[[2]])
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = counts, logexpr = dat$x), colData = dat$des)
  expect_warning(
    expect_message(v <- replicate_vectors(se, "subject", "time", "0h"),
                   paste("using assay 'counts' \\(the first of: counts,",
                         "logexpr\\); name another with 'assay'")),
    paste("assay 'counts' are", counts_warning))
  expect_identical(v$x, counts + 0)
  expect_silent(replicate_vectors(se, "subject", "time", "0h",
                                  assay = "logexpr"))
  skip_if_not_installed("Biobase")
  es <- Biobase::ExpressionSet(dat$x,
                               phenoData = Biobase::AnnotatedDataFrame(dat$des))
  expect_silent(replicate_vectors(es, "subject", "time", "0h"))
  Biobase::assayDataElement(es, "counts") <- counts
  expect_message(v <- replicate_vectors(es, "subject", "time", "0h"),
                 "using assay 'exprs' \\(of: counts, exprs\\)")
  expect_identical(v$x, dat$x)
})

# Features x 4 units of one condition (d = 1) or two (d = 2), no baseline:
# 'far' features sit 100 units from zero with unit spread, the others at 0.
far_design <- function(nfar, G = 10, d = 1) {
  wobble <- c(-1, 0.5, 1, -0.5, 0.5, 1, -1, -0.5)[seq_len(4 * d)]
  x <- matrix(rep(wobble, G), G, 4 * d, byrow = TRUE,
              dimnames = list(sprintf("f%02d", 1:G), NULL))
  x[seq_len(nfar), 1:4] <- x[seq_len(nfar), 1:4] + 100
  x[, ] <- x + seq_len(G) / 100   # distinct features
  list(x = x, unit = rep(1:4, d), condition = rep(seq_len(d), each = 4))
}

test_that("means far from zero without a baseline are warned about", {
  against_zero <- "more than 10 standard errors from zero.*give 'baseline'"
  cases <- list(
    list(far_design(5), NA),                       # exactly half: no
    list(far_design(6), "6 of 10 features"),
    list(far_design(10, d = 2), NA),               # one coordinate of two
    list(far_design(0), NA))
  for (case in cases) {
    dat <- case[[1]]
    expect_warning(analyse_groups(dat$x, unit = dat$unit,
                                  condition = dat$condition),
                   if (is.na(case[[2]])) NA else
                     paste0(case[[2]], ".*", against_zero))
  }
  # the design road only: the same vectors as a list, or summaries, are
  # not second-guessed
  dat <- far_design(10)
  v <- replicate_vectors(dat$x, dat$unit, dat$condition)
  expect_warning(analyse_groups(v), against_zero)
  expect_silent(analyse_groups(as.list(v)))
  expect_silent(group_summaries(v))
})

test_that("the far-from-zero counts are those of the plain form", {
  ns <- asNamespace("Quarvel")
  set.seed(77)
  summaries <- function(d, G) {
    mean <- matrix(rnorm(G * d, sd = 30), G, d)
    cov <- array(0, c(d, d, G))
    for (g in seq_len(G)) cov[, , g] <- diag(rexp(d), d)
    list(d = d, nreps = sample(c(1L, 2L, 4L), G, replace = TRUE),
         mean = mean, cov = cov)
  }
  for (d in 1:4) {
    s <- summaries(d, 600)
    # no spread, an infinite or NaN variance, a NaN mean, a zero mean over
    # a variance that underflows, exactly 10 standard errors, exactly d/2
    # coordinates far
    s$cov[1, 1, 1:3] <- c(0, Inf, NaN)
    s$mean[4, 1] <- NaN
    s$mean[5, 1] <- 0
    s$cov[1, 1, 5] <- 1e-320
    s$nreps[5:7] <- 4L
    s$mean[6, ] <- 10 * sqrt(s$cov[cbind(1:d, 1:d, 6)] / 4)
    s$mean[7, ] <- 0
    s$mean[7, seq_len(d %/% 2)] <- 1e6
    v <- ns$coordinate_variances(s)
    expect_identical(unname(v),
                     matrix(apply(s$cov, 3, diag), ncol = d, byrow = TRUE))
    plain <- ns$far_from_zero_counts(s, v)
    for (threads in c(1L, 3L))
      withr::with_options(list(quarvel.threads = threads),
        expect_identical(ns$means_far_counts(s), plain + 0,
                         label = sprintf("d = %d, %d threads", d, threads)))
  }
})

test_that("the flu time course without its baseline is warned about", {
  skip_if_not_installed("qusage")
  e <- new.env()
  utils::data("fluExample", package = "qusage", envir = e)
  meta <- e$flu.meta
  ill <- meta$Condition == "sx"
  x <- e$eset.full[, ill]
  times <- factor(meta$Hours[ill], levels = c("0", "36", "69"))
  expect_warning(analyse_groups(x, unit = meta$Subject[ill],
                                condition = times),
                 "4145 of 4147 features .* give 'baseline'")
  # the table is matched by its sample column, whose values are colnames(x)
  samples <- meta[ill, ]
  samples$Hours <- factor(samples$Hours, levels = c("0", "36", "69"))
  set.seed(4)
  shuffled <- samples[sample(nrow(samples)), ]
  expect_message(
    v <- replicate_vectors(x, "Subject", "Hours", "0", samples = shuffled),
    "matched by its column 'SampleID'")
  expect_identical(v, replicate_vectors(x, meta$Subject[ill], times, "0"))
})

test_that("numeric labels sort as numbers; factors keep their order", {
  x <- matrix(c(1, 2, 3, 4, 5, 6), 1, 6, dimnames = list("g", NULL))
  unit <- rep(1:2, each = 3)
  cases <- list(
    list(c("12", "108", "36"), c("12", "36", "108"),
         "conditions ordered as numbers: 12, 36, 108"),
    list(c(12, 108, 36), c("12", "36", "108"), NA),
    list(c("0h", "2h", "10h"), c("0h", "10h", "2h"), NA),
    list(c("1", "2", "3"), c("1", "2", "3"), NA),
    list(factor(c("108", "12", "36"), levels = c("108", "36", "12")),
         c("108", "36", "12"), NA))
  for (case in cases) {
    cond <- rep(case[[1]], 2)
    expect_message(v <- replicate_vectors(x, unit, cond), case[[3]])
    expect_identical(v$conditions, case[[2]])
    # each coordinate holds its own condition's sample
    expect_identical(as.vector(as.list(v)$g[1, ]),
                     as.vector(x[1, match(case[[2]], as.character(cond))]))
  }
})

test_that("unused condition levels are dropped with a message", {
  x <- matrix(c(1, 3, 4, 10, 8, 5), 1, 6)
  unit <- rep(c("a", "b"), each = 3)
  time <- rep(c(0, 2, 6), 2)
  ref <- replicate_vectors(x, unit, factor(time, levels = c(0, 2, 6)), 0)
  # a subset of a factor that had more levels
  full <- factor(c(time, 9, 12), levels = c(0, 2, 6, 9, 12))
  expect_message(v <- replicate_vectors(x, unit, full[1:6], baseline = 0),
                 "condition level\\(s\\) without a sample dropped: 9, 12")
  expect_identical(v, ref)
  expect_error(expect_silent(
    replicate_vectors(x, unit, factor(rep(NA, 6), levels = 1:2))),
    "'condition' must be given for at least one sample")
})

test_that("a column name without a sample table says what is missing", {
  x <- matrix(rnorm(12), 2, 6)
  unit <- rep(1:3, 2)
  time <- rep(1:2, each = 3)
  cases <- list(
    list(list(x, unit = "Subject", condition = time), "unit", "Subject"),
    list(list(x, unit = unit, condition = "Hours"), "condition", "Hours"))
  for (case in cases)
    for (f in list(replicate_vectors, analyse_groups))
      expect_error(do.call(f, case[[1]]), sprintf(paste0(
        "'%s' names a column \\('%s'\\) but there is no sample table: give ",
        "'samples =' \\(a data frame with one row per sample\\) or a vector ",
        "of one value per sample \\(6\\)"), case[[2]], case[[3]]))
})

test_that("a logical condition takes a logical baseline", {
  x <- matrix(c(1, 4, 2, 7, 3, 11), 1, 6, dimnames = list("g", NULL))
  unit <- rep(c("a", "b", "c"), each = 2)
  treated <- rep(c(FALSE, TRUE), 3)
  for (b in list(FALSE, "FALSE")) {
    v <- replicate_vectors(x, unit, treated, baseline = b)
    expect_identical(v$conditions, "TRUE")
    expect_identical(v$baseline, "FALSE")
    expect_identical(unname(as.list(v)$g[, 1]), c(3, 5, 8))
  }
  v <- replicate_vectors(x, unit, treated, baseline = TRUE)
  expect_identical(unname(as.list(v)$g[, 1]), -c(3, 5, 8))
  expect_error(replicate_vectors(x, unit, treated, baseline = NA),
               "'baseline' must be NULL or one of the conditions")
})
