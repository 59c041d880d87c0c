#!/bin/sh
# Installs the system packages the package, its tests and its demo need,
# when they are missing.  Debian's r-cran-* / r-bioc-* packages come built.
have() { Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }
need=""
have testthat || need="$need r-cran-testthat"
have xml2     || need="$need r-cran-xml2"
have limma    || need="$need r-bioc-limma"
have future.apply || need="$need r-cran-future.apply"
have future   || need="$need r-cran-future"
have progressr || need="$need r-cran-progressr"
have lintr    || need="$need r-cran-lintr"
have Rmpfr    || need="$need r-cran-rmpfr"
have SummarizedExperiment || need="$need r-bioc-summarizedexperiment"
have Biobase  || need="$need r-bioc-biobase"
have qusage   || need="$need r-bioc-qusage"
have knitr    || need="$need r-cran-knitr"
have rmarkdown || need="$need r-cran-rmarkdown"
command -v pandoc >/dev/null 2>&1 || need="$need pandoc"
[ -z "$need" ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo="sudo"
echo "installing:$need"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y -qq $need >/dev/null 2>&1 ||
  { $sudo apt-get update -qq >/dev/null 2>&1 &&
    $sudo apt-get install -y -qq $need >/dev/null 2>&1; } ||
  echo "warning: could not install$need; tests that need them are skipped"
exit 0
