# Planning from a pilot: speed and the round trip.
#
# Speed row: power_search() from a fitted inverse-Wishart prior at
# G = 20000 groups, d = 3, two arms of n = 3..12 units (n = 3 is the
# smallest size whose 4 residual df the fit takes at d = 3), 100 data sets
# per size (1000 in all), a tenth of the groups non-null, on 8 multisession
# workers (started and warmed up before the timed run).  Target: under a
# minute.  The result must equal that of the same search with other
# chunks.
#
# Round trip: pilots drawn from known priors and profiles (in R, not by
# the plan's own generator) are analysed, the next experiment planned from
# each analysis, and the planned power at the true size (averaged over 5
# pilots, whose spread is the pilot's estimation error) compared with the
# plan from the true prior: the difference should lie within 2 combined
# SEs, for a profile moving one coordinate and one moving all three.  The
# power of the plan from the pilots' own effects (their shrunken top
# groups) is shown beside them.
#
# Run from the package root after tools/install.sh:
#   R_LIBS=.Rlib Rscript bench/bench-plan.R
# BENCH_WORKERS sets the workers (8), BENCH_PART "speed", "trip" or both.

library(Quarvel)

workers <- as.integer(Sys.getenv("BENCH_WORKERS", "8"))
part <- Sys.getenv("BENCH_PART", "speed,trip")

speed_row <- function() {
  d <- 3
  Lambda <- 8 * matrix(c(1, 0.3, 0.1, 0.3, 1, 0.2, 0.1, 0.2, 1), 3)
  prior <- invwishart_prior(16, Lambda)
  future::plan(future::multisession, workers = workers)
  on.exit(future::plan(future::sequential))
  # warm-up: every worker loads the package and runs a small plan
  invisible(plan_study(prior, n = 3, nsim = 2 * workers, effects = rep(1, d),
                       share = 0.1, ngroups = 200, arms = 2, robust = FALSE))
  run <- function(chunk_size = NULL) {
    set.seed(2026)
    power_search(prior, effects = c(0, 1.2, 1.2), share = 0.1,
                 ngroups = 20000, arms = 2, robust = FALSE, lower = 3,
                 upper = 12, target = 0.8, nsim = 100,
                 chunk_size = chunk_size)
  }
  seconds <- system.time(ps <- suppressMessages(run()))[["elapsed"]]
  again <- suppressMessages(run(chunk_size = 7))
  stopifnot(identical(again$curve, ps$curve))
  print(ps)
  cat(sprintf(paste("\nspeed: G = 20000, d = 3, n = 3..12, 100 data sets",
                    "per size on %d workers: %.1f s (target < 60 s)\n"),
              workers, seconds))
}

# G groups of n replicate vectors from IW(nu, Lambda) drawn in R, the
# first m with mean `profile`.
pilot_data <- function(G, n, nu, Lambda, m, profile) {
  d <- nrow(Lambda)
  lapply(seq_len(G), function(g) {
    Sigma <- solve(rWishart(1, nu - d - 1, solve(Lambda))[, , 1])
    mu <- if (g <= m) profile else rep(0, d)
    sweep(matrix(rnorm(n * d), n, d) %*% chol(Sigma), 2, mu, "+")
  })
}

round_trip <- function() {
  future::plan(future::multisession, workers = workers)
  on.exit(future::plan(future::sequential))
  Lambda <- matrix(c(2, 0.6, 0, 0.6, 1, 0.3, 0, 0.3, 1.5), 3)
  nu <- 16
  G <- 8000
  m <- 800
  n <- 5
  pilots <- 5
  truth <- invwishart_prior(nu, Lambda)
  profiles <- list(one = c(0, 0, 0.7), all = c(0.55, 0.55, 0.55))
  plan <- function(pilot, effects, seed, nsim, ...) {
    set.seed(seed)
    suppressMessages(plan_study(pilot, n = n, nsim = nsim,
                                effects = effects, share = m / G,
                                robust = FALSE, ...))$curve
  }
  rows <- list()
  for (name in names(profiles)) {
    profile <- profiles[[name]]
    # the planned power depends on the pilot (its fitted prior): averaged
    # over independent pilots, its spread between them in the SE
    planned <- vapply(seq_len(pilots), function(r) {
      set.seed(100 + r)
      res <- suppressWarnings(analyse_groups(
        pilot_data(G, n, nu, Lambda, m, profile), robust = FALSE))
      c(given = plan(res, profile, 200 + r, 40, family = "invwishart")$power,
        own = plan(res, "pilot", 300 + r, 40, family = "invwishart")$power)
    }, numeric(2))
    b <- plan(truth, profile, 12, 200, ngroups = G)
    se <- sqrt(stats::var(planned["given", ]) / pilots + b$power_se^2)
    rows[[name]] <- data.frame(
      profile = name, from_pilots = mean(planned["given", ]),
      between_pilots_sd = stats::sd(planned["given", ]),
      from_truth = b$power, z = (mean(planned["given", ]) - b$power) / se,
      pilot_effects = mean(planned["own", ]))
  }
  tab <- do.call(rbind, rows)
  print(tab, digits = 3, row.names = FALSE)
  cat(sprintf("round trip: |z| <= 2 for %d of %d profiles\n",
              sum(abs(tab$z) <= 2), nrow(tab)))
}

if (grepl("speed", part)) speed_row()
if (grepl("trip", part)) round_trip()
