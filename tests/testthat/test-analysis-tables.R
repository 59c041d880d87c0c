# The analysis as tables: the ranked table, the data frame of all groups,
# and the defaults that decide what goes into them.

tables_fixture <- local({
  set.seed(909)
  dat <- simulate_invwishart(nu = 10, V = diag(2),
                             effects = c(rep(0, 40), rep(2.5, 10)),
                             nreps = rep(c(3, 4, 6), length.out = 50))
  dat <- lapply(dat, function(m) `colnames<-`(m, c("t1", "t2")))
  dat$g7 <- dat$g3                       # a tie: same data, same statistics
  dat$g10[1, 2] <- NA                    # a group left with 2 replicates
  list(dat = dat, res = suppressWarnings(analyse_groups(dat)))
})

test_that("top_groups ranks by the chosen statistic's p-value, as topTable", {
  dat <- tables_fixture$dat
  res <- tables_fixture$res
  tab <- as.data.frame(res)
  for (by in c("PoHT2", "HT2", "PoUT2", "UT2")) {
    p <- tab[[paste0(by, "_pval")]]
    top <- top_groups(res, n = 12, by = by)
    expected <- order(p, -tab[[by]], seq_along(p))[1:12]
    expect_identical(rownames(top), tab$group[expected], info = by)
    expect_identical(names(top), c("group", "nreps", "mean_t1", "mean_t2", by,
                                   paste0(by, c("_pval", "_adj"))))
    expect_identical(top[[paste0(by, "_adj")]],
                     p.adjust(p, "BH")[expected], info = by)
    expect_false(is.unsorted(top[[paste0(by, "_pval")]]))
  }
  # the mean columns are the groups' means, computed here by R
  top <- top_groups(res, n = 5)
  ref <- t(vapply(dat[top$group], function(m)
    colMeans(m[complete.cases(m), , drop = FALSE]), numeric(2)))
  expect_equal(as.matrix(top[c("mean_t1", "mean_t2")]), ref, ignore_attr = TRUE,
               tolerance = 1e-14)
  # ties keep the input's order
  all_rows <- top_groups(res, n = Inf)
  expect_lt(match("g3", all_rows$group), match("g7", all_rows$group))
  expect_identical(nrow(all_rows), 50L)
  # the HT2 of the group with n <= d has no p-value: it comes last
  expect_identical(top_groups(res, n = Inf, by = "HT2")$group[50], "g10")
  # a level keeps the discoveries only
  disc <- top_groups(res, n = Inf, by = "PoUT2", fdr = 0.05)
  expect_identical(sort(match(rownames(disc), tab$group)),
                   which(tab$PoUT2_adj <= 0.05))
  expect_identical(nrow(top_groups(res, n = 0)), 0L)
})

test_that("the partial ranking is the full order cut to its first rows", {
  top_order <- Quarvel:::top_order
  full_order <- function(key, tie, n, rows) {
    if (is.null(rows)) rows <- seq_along(key)
    keys <- c(list(key[rows]), if (!is.null(tie)) list(tie[rows]), list(rows))
    utils::head(rows[do.call(order, keys)], n)
  }
  set.seed(3)
  # runs of ties across the cut, NA and NaN keys, -0 beside 0, ties broken
  # by a second key that has NAs of its own
  # (keys without NA take a path of their own); the larger tie first as
  # the ranking asks
  with_na <- c(sample(c(0.1, 0.2, 0.2, 0.2, 0.5), 40, TRUE), NA, NaN, 0, -0,
               NA)
  ties <- c(sample(c(3, 1, 2, NA), 40, TRUE), 5, NA, 1, 2, 0)
  cases <- expand.grid(n = c(0, 1, 2, 3, 9, 12, 44, 45, 60, Inf),
                       tie = c(TRUE, FALSE), subset = c(TRUE, FALSE),
                       na = c(TRUE, FALSE), larger = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    key <- if (cs$na) with_na else with_na[1:40]
    tie <- ties[seq_along(key)]
    ti <- if (cs$tie) tie
    rows <- if (cs$subset) sort(sample(length(key), 30))
    expected <- full_order(key, if (cs$larger && cs$tie) -ti else ti,
                           cs$n, rows)
    expect_identical(as.integer(top_order(key, ti, cs$n, rows,
                                          larger_tie_first = cs$larger)),
                     as.integer(expected), info = paste(cs, collapse = " "))
  }
  key <- with_na
  tie <- ties
  # print's and the plots' choice: NAs left out, ties in input order
  for (n in c(0, 3, 44, Inf))
    expect_identical(Quarvel:::smallest_first(key, n),
                     utils::head(order(key, na.last = NA), n), info = n)
  expect_identical(top_order(key, tie, 5, integer(0)), integer(0))
})

test_that("top_groups refuses what it cannot rank", {
  res <- tables_fixture$res
  cases <- list(
    list(quote(top_groups(res$table)), "'x' must be the result of analyse_groups"),
    list(quote(top_groups(res, n = -1)), "'n' must be a single whole number"),
    list(quote(top_groups(res, n = 2.5)), "'n' must be a single whole number"),
    list(quote(top_groups(res, by = "T2")), "'by' must be one of \"PoHT2\""),
    list(quote(top_groups(res, fdr = 0)), "'fdr' must be a single level"),
    list(quote(top_groups(res, fdr = c(0.1, 0.2))), "'fdr' must be a single level"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("the analysis reads as a data frame of all groups in input order", {
  res <- tables_fixture$res
  tab <- as.data.frame(res)
  expect_identical(class(tab), "data.frame")
  expect_identical(tab$group, names(tables_fixture$dat))
  expect_identical(rownames(tab), tab$group)
  expect_identical(names(tab)[1:5],
                   c("group", "nreps", "mean_t1", "mean_t2", "effect"))
  expect_identical(dim(res), dim(tab))
  expect_identical(nrow(res), 50L)
  expect_identical(head(res), head(tab))
  expect_identical(head(res, -47), tab[1:3, ])
  expect_identical(tail(res, 2), tab[49:50, ])
  expect_identical(format(res, digits = 3), format(tab, digits = 3))
  expect_identical(res$d, 2L)
  expect_identical(res$ngroups, 50L)
})

test_that("the row names are the group labels, made unique where they repeat", {
  set.seed(912)
  x <- matrix(rnorm(40), 10, 4)
  y <- rnorm(30)
  by_design <- function(x) analyse_groups(x, unit = 1:4,
                                          condition = rep("y", 4))
  labels <- c("a", "b", "a", NA, paste0("f", 5:10))
  grouping <- rep(c("u", "NA", NA, "w", "v"), 6)
  cases <- list(
    # row numbers where the matrix has no row names
    list(by_design(x), as.character(1:10), as.character(1:10)),
    list(by_design(`rownames<-`(x, labels)), labels,
         c("a", "b", "a.1", "NA", paste0("f", 5:10))),
    # rows without a label are left out; labels in first-seen order
    list(analyse_groups(y, group = grouping), c("u", "NA", "w", "v"),
         c("u", "NA", "w", "v")),
    # a factor's NA level is a group of its own
    list(analyse_groups(y, group = factor(grouping, exclude = NULL)),
         c("NA", "u", "v", "w", NA), c("NA", "u", "v", "w", "NA.1")),
    list(analyse_groups(list(a = y[1:4], y[5:9], c = y[10:14])),
         c("a", "2", "c"), c("a", "2", "c")))
  for (i in seq_along(cases)) {
    tab <- as.data.frame(cases[[i]][[1]])
    expect_identical(tab$group, cases[[i]][[2]], info = i)
    expect_identical(rownames(tab), cases[[i]][[3]], info = i)
    expect_identical(rownames(tab[2:1, ]), cases[[i]][[3]][2:1], info = i)
  }
})

test_that("the mean columns are named after the conditions without clashes", {
  set.seed(910)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 6),
                             nreps = 4)
  cases <- list(
    list(dat, c("mean1", "mean2")),
    list(lapply(dat, `colnames<-`, c("PoHT2", "b")),
         c("mean_PoHT2", "mean_b")),
    list(lapply(dat, `colnames<-`, c("group", "")), c("mean_group", "mean2")),
    list(lapply(dat, function(m) m[, 1]), "mean"))
  for (case in cases) {
    res <- analyse_groups(case[[1]])
    expect_identical(names(res$table)[3:(2 + length(case[[2]]))], case[[2]])
    expect_identical(names(top_groups(res))[3:(2 + length(case[[2]]))],
                     case[[2]])
  }
  # matrices that disagree on their column names give none
  mixed <- dat
  colnames(mixed$g1) <- c("a", "b")
  expect_null(analyse_groups(mixed)$conditions)
})

test_that("a long data frame takes its double columns by default, and says so", {
  set.seed(911)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 20),
                             nreps = 4)
  y <- do.call(rbind, dat)
  long <- data.frame(gene = rep(names(dat), each = 4), rep = rep(1:4, 20),
                     a = y[, 1], b = y[, 2], tissue = factor("liver"))
  expect_message(res <- analyse_groups(long, group = "gene"),
                 "taking value column\\(s\\) 'a', 'b'; integer column\\(s\\) 'rep' left out")
  expect_identical(res$table, analyse_groups(dat_named <- lapply(dat,
    `colnames<-`, c("a", "b")))$table)
  expect_identical(res$d, 2L)
  # named columns are taken as given, integers included
  expect_silent(with_rep <- analyse_groups(long, group = "gene",
                                           values = c("a", "rep")))
  expect_identical(with_rep$d, 2L)
  expect_error(analyse_groups(long, group = "gene", values = c("a", "tissue")),
               "'values' must be the names of numeric columns of 'x' \\('tissue' is factor\\)")
  expect_error(analyse_groups(transform(long, a = "x", b = TRUE),
                              group = "gene", values = c("a", "b")),
               "'a' is character, 'b' is logical")
  expect_error(analyse_groups(long[c("gene", "rep", "tissue")], group = "gene"),
               "'values' must be given: 'x' has no double column besides 'gene'; integer column\\(s\\) 'rep'")
})

test_that("every input form wants one label per group", {
  m <- matrix(c(0.1, 0.5, -0.3, 0.9, 1.2, 0.4), 3)
  expect_error(analyse_groups(list(a = m, b = m, a = m, c = m, c = m)),
               "'x' must be data with distinct group labels \\(duplicated: 'a', 'c'\\)")
  expect_error(group_summaries(list(a = m, "3" = m, m)),
               "duplicated: '3'")
  # group codes that differ beyond the digits their labels print
  y <- matrix(rnorm(12), 6)
  expect_error(group_summaries(y, group = rep(c(0.1 + 0.2, 0.3), 3)),
               "duplicated: '0.3'")
  expect_identical(group_summaries(y, group = rep(2:1, 3))$group, c("2", "1"))
  # unnamed elements are numbered by position
  expect_identical(group_summaries(list(a = m, m))$group, c("a", "2"))
  # in the long forms, rows that share a label are one group; labels that
  # differ but print the same cannot be told apart
  y <- rbind(m, m)
  expect_identical(group_summaries(y, group = rep(c(2, 1), 3))$group,
                   c("2", "1"))
  expect_error(group_summaries(y, group = rep(c(1, 1 + 1e-15), 3)),
               "duplicated: '1'")
})

test_that("data whose summaries overflow or underflow is refused, not called singular", {
  set.seed(912)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 20),
                             nreps = 4)
  huge <- lapply(dat, function(m) m * 1e160)
  tiny <- lapply(dat, function(m) m * 1e-160)
  expect_error(analyse_groups(huge), "too large.*overflow.*divide the data")
  expect_error(group_summaries(huge), "too large")
  expect_error(analyse_groups(tiny), "too small.*underflow.*multiply the data")
  tinier <- lapply(dat, function(m) m * 1e-170)
  expect_error(analyse_groups(tinier), "too small")
  # one huge replicate in a normal data set is the same fault
  one <- dat
  one$g5[2, 1] <- 1e200
  expect_error(analyse_groups(one), "too large")
  # a group without spread is not an underflow
  flat <- dat
  flat$g3[] <- 1
  expect_warning(res <- analyse_groups(flat), "singular")
  expect_true(is.na(res$table$UT2[3]))
  zeros <- lapply(dat[1:3], function(m) m * 0)
  expect_match(capture_warnings(analyse_groups(zeros)), "singular",
               all = FALSE)
})

test_that("the replicate counts' old name still works, with a warning", {
  res <- tables_fixture$res
  s <- group_summaries(tables_fixture$dat)
  expect_warning(n <- res$table$n, "'n' is deprecated.*'nreps'")
  expect_identical(n, res$table$nreps)
  expect_warning(n <- res$table[["n"]], "deprecated")
  expect_identical(n, res$table$nreps)
  expect_warning(n <- s$n, "deprecated")
  expect_identical(n, s$nreps)
  expect_warning(n <- s[["n"]], "deprecated")
  expect_identical(n, s$nreps)
  expect_silent(s$mean)
})
