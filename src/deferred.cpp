/* Deferred BH adjustments (deferred.h).  data1 holds list(p, threads);
 * data2 is R_NilValue until the adjustment is made, then the adjusted
 * vector, an ordinary double vector the object reads from thereafter. */
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>

#include "deferred.h"
#include "summaries.h"

namespace {

R_altrep_class_t deferred_bh_class;

SEXP pending_p(SEXP x)
{
    return VECTOR_ELT(R_altrep_data1(x), 0);
}

/* The adjusted vector, made on the first call.  Allocates, so it may
 * collect garbage or, out of memory, raise R's error: nothing here is
 * alive across it but protected R objects. */
SEXP adjusted(SEXP x)
{
    SEXP adj = R_altrep_data2(x);
    if (adj != R_NilValue)
        return adj;
    SEXP data = R_altrep_data1(x);
    adj = PROTECT(threaded_bh_adjust(VECTOR_ELT(data, 0),
                                     VECTOR_ELT(data, 1)));
    R_set_altrep_data2(x, adj);
    UNPROTECT(1);
    return adj;
}

R_xlen_t deferred_length(SEXP x)
{
    return XLENGTH(pending_p(x));
}

void *deferred_dataptr(SEXP x, Rboolean)
{
    return REAL(adjusted(x));
}

const void *deferred_dataptr_or_null(SEXP x)
{
    SEXP adj = R_altrep_data2(x);
    return adj == R_NilValue ? NULL : REAL(adj);
}

double deferred_elt(SEXP x, R_xlen_t i)
{
    return REAL(adjusted(x))[i];
}

R_xlen_t deferred_region(SEXP x, R_xlen_t i, R_xlen_t n, double *buf)
{
    SEXP adj = adjusted(x);
    const R_xlen_t len = XLENGTH(adj);
    const R_xlen_t k = i >= len ? 0 : (n < len - i ? n : len - i);
    if (k > 0)
        std::memcpy(buf, REAL(adj) + i, (size_t) k * sizeof(double));
    return k;
}

/* A copy is an ordinary vector: the adjustment made once for both. */
SEXP deferred_duplicate(SEXP x, Rboolean)
{
    return Rf_duplicate(adjusted(x));
}

Rboolean deferred_inspect(SEXP x, int, int, int,
                          void (*)(SEXP, int, int, int))
{
    Rprintf(" deferred BH adjustment of %lld p-values (%s)\n",
            (long long) deferred_length(x),
            R_altrep_data2(x) == R_NilValue ? "not yet made" : "made");
    return TRUE;
}

} // namespace

void register_deferred_classes(DllInfo *dll)
{
    R_altrep_class_t c = R_make_altreal_class("deferred_bh", "Quarvel", dll);
    R_set_altrep_Length_method(c, deferred_length);
    R_set_altrep_Duplicate_method(c, deferred_duplicate);
    R_set_altrep_Inspect_method(c, deferred_inspect);
    R_set_altvec_Dataptr_method(c, deferred_dataptr);
    R_set_altvec_Dataptr_or_null_method(c, deferred_dataptr_or_null);
    R_set_altreal_Elt_method(c, deferred_elt);
    R_set_altreal_Get_region_method(c, deferred_region);
    deferred_bh_class = c;
}

SEXP deferred_bh_adjust(SEXP p, SEXP threads)
{
    if (TYPEOF(p) != REALSXP)
        Rf_error("the p-values must be a double vector");
    SEXP data = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(data, 0, p);
    SET_VECTOR_ELT(data, 1, Rf_ScalarInteger(Rf_asInteger(threads)));
    SEXP out = R_new_altrep(deferred_bh_class, data, R_NilValue);
    UNPROTECT(1);
    return out;
}

SEXP deferred_state(SEXP x)
{
    if (!ALTREP(x) || !R_altrep_inherits(x, deferred_bh_class))
        return Rf_ScalarLogical(NA_LOGICAL);
    return Rf_ScalarLogical(R_altrep_data2(x) != R_NilValue);
}
