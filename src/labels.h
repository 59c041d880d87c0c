/* The groups' labels as the result table's row names: whether a million
 * labels are distinct, on the package's threads. */
#ifndef QUARVEL_LABELS_H
#define QUARVEL_LABELS_H

#include <Rinternals.h>

#include "export.h"

/* TRUE when the character vector x holds no NA and no label twice, FALSE
 * when it does, NA when this cannot tell (labels in different encodings,
 * which only R's comparison of their text can match).  Labels of one
 * encoding are one CHARSXP per text in R's cache, so the check hashes
 * their addresses, in fixed chunks on threads threads (the answer does
 * not depend on them). */
QV_EXPORT SEXP strings_distinct(SEXP x, SEXP threads);

#endif
