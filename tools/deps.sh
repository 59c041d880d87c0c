#!/bin/sh
# Installs the system packages the package, its tests and its demo need,
# when they are missing.  Debian's r-cran-* / r-bioc-* packages come built.
# One R process looks every package up in the installed libraries without
# loading any (loading the Bioconductor containers alone takes seconds).
need=$(Rscript --vanilla -e '
debian <- c(testthat = "r-cran-testthat", xml2 = "r-cran-xml2",
            limma = "r-bioc-limma", future.apply = "r-cran-future.apply",
            future = "r-cran-future", progressr = "r-cran-progressr",
            lintr = "r-cran-lintr", Rmpfr = "r-cran-rmpfr",
            SummarizedExperiment = "r-bioc-summarizedexperiment",
            Biobase = "r-bioc-biobase", qusage = "r-bioc-qusage",
            knitr = "r-cran-knitr", rmarkdown = "r-cran-rmarkdown",
            roxygen2 = "r-cran-roxygen2", parallelly = "r-cran-parallelly",
            future.batchtools = "r-cran-future.batchtools")
have <- nzchar(vapply(names(debian), function(p)
  system.file(package = p), ""))
cat(debian[!have])
' 2>/dev/null)
command -v pandoc >/dev/null 2>&1 || need="$need pandoc"
need=$(echo $need)
[ -z "$need" ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo="sudo"
echo "installing: $need"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y -qq $need >/dev/null 2>&1 ||
  { $sudo apt-get update -qq >/dev/null 2>&1 &&
    $sudo apt-get install -y -qq $need >/dev/null 2>&1; } ||
  echo "warning: could not install $need; tests that need them are skipped"
exit 0
