#' Quarvel: moderated multivariate tests of zero mean for many small groups
#'
#' Quarvel tests, for thousands of groups at once (genes, proteins, sites),
#' whether each group's mean vector is zero, when every group has only a few
#' replicate measurement vectors of a small dimension d.  Its statistics
#' borrow strength across groups through priors fitted to all groups by
#' maximum marginal likelihood: an inverse-Wishart prior on the groups'
#' covariance matrices and an inverse-gamma prior on a common variance.
#'
#' @section Analysing data:
#' [analyse_groups()] takes the groups' replicate vectors (see [group_data]
#' for the accepted forms), fits both priors and returns, for every group,
#' the pooled and classical Hotelling statistics (`PoHT2`, `HT2`) and the
#' pooled and classical common-variance statistics (`PoUT2`, `UT2`) with
#' F-distribution p-values and Benjamini-Hochberg adjusted p-values.  The
#' priors alone are fitted by [fit_invwishart()] and [fit_invgamma()] from
#' the summaries of [group_summaries()].
#'
#' @section Simulation studies:
#' [study_invwishart()], [study_mixture()] and [study_invgamma()] estimate
#' the power and false discovery rate of the four statistics under three
#' generating models; [simulate_invwishart()], [simulate_mixture()] and
#' [simulate_invgamma()] draw one data set of the same models.  With one
#' random stream per data set a study runs on any `future` plan, resumes from
#' a checkpoint and reports progress through \pkg{progressr};
#' [power_search()] finds the replicates, groups or effect size needed for
#' a target power.
#'
#' @section Building blocks:
#' [batch_chol()], [batch_inv()], [batch_prod()], [batch_prod_rows()] and
#' [rwishart_array()] expose the small-matrix kernel and the Wishart
#' generator.  Every random draw comes from R's generator, so `set.seed()`
#' reproduces every result; no function takes a seed or resets the
#' generator.
#'
#' @section Native code for other packages:
#' The routines `det`, `ludcmp`, `lubksb`, `loglikEV`, `GloglikEV`,
#' `Fit_F1`, `fHESSEV`, `loglik`, `lmgamma`, `Gloglik`, `dimgamma`,
#' `trimgamma`, `Fit_MVF1`, `fHESS`, `cmprPoHT2`, `cmprHT2`, `cmprPoUT2`,
#' `cmprUT2`, `printglist` and `printmat` are registered with
#' `R_RegisterCCallable`.  A package that lists Quarvel in `LinkingTo` and
#' `Imports` includes `<Quarvel.h>` and calls them as `Quarvel_det(...)` and
#' so on; the header defines the `FitData` and `GroupRecord` types.
#'
#' @keywords internal
#' @useDynLib Quarvel, .registration = TRUE, .fixes = "C_"
#' @importFrom stats coef logLik vcov
#' @importFrom utils head tail
"_PACKAGE"
