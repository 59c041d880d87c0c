/* Registration of every entry R may call. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "matrix.h"
#include "random.h"
#include "univariate.h"
#include "multivariate.h"
#include "simulation.h"
#include "simstats.h"
#include "diagnostics.h"
#include "analysis.h"
#include "fitcheck.h"
#include "summaries.h"
#include "batch.h"
#include "linmodel.h"
#include "scaledshape.h"
#include "robust.h"
#include "threads.h"
#include "plansim.h"
#include "ftail.h"
#include "curves.h"
#include "labels.h"
#include "deferred.h"

// Takes one SEXP, which must agree with the arity 1 in CallEntries. extern "C" keeps the name
// unmangled, so the definition has to use the same linkage or the library does not link.
extern "C" SEXP run_testthat_tests(SEXP use_xml);

// Short forms for the type arrays below: R_ marks a double vector, I_ an integer one.
#define R_ REALSXP
#define I_ INTSXP

// Each array lists the argument types of a .C routine in call order. R compares them with the
// vectors it is passed and raises an error on a mismatch, so an array has to change together with
// the C signature it describes.
static R_NativePrimitiveArgType chol_t[] = {R_, R_, I_};
static R_NativePrimitiveArgType tdet_t[] = {R_, R_, I_, R_};
static R_NativePrimitiveArgType matinv_t[] = {R_, R_, I_};
// Shared by rowchol and rowinv; a change to one routine's arguments means giving it an array of
// its own.
static R_NativePrimitiveArgType rowbatch_t[] = {R_, R_, I_, I_};
static R_NativePrimitiveArgType rowprod_t[] = {R_, R_, R_, I_, I_, I_, I_};
static R_NativePrimitiveArgType rnormn_t[] = {I_, R_};
static R_NativePrimitiveArgType rgamman_t[] = {I_, R_, R_, R_};
// Serves rwishart1, rwishart1s and trwish1, whose argument lists must therefore stay alike.
static R_NativePrimitiveArgType rwishart1_t[] = {R_, I_, R_, R_};
static R_NativePrimitiveArgType rwishartn_t[] = {I_, R_, I_, R_, I_, R_};
static R_NativePrimitiveArgType fit_t[] = {R_, R_, I_, I_, I_, I_, R_, R_,
                                           I_, I_, I_, I_, I_, R_, R_};
static R_NativePrimitiveArgType tloglik_t[] = {R_, R_, I_, I_, I_, R_};
static R_NativePrimitiveArgType sim_t[] = {I_, I_, I_, I_, I_, I_, I_, R_,
                                           R_, I_, I_, I_, R_, R_, R_, R_,
                                           I_, R_, R_};
// sim_t with one more double before the last integer: 20 arguments against 19.
static R_NativePrimitiveArgType simmx_t[] = {I_, I_, I_, I_, I_, I_, I_, R_,
                                             R_, I_, I_, I_, R_, R_, R_, R_,
                                             R_, I_, R_, R_};
// As long as sim_t, 19 arguments, but in another order of types, so a mix-up of the two would pass
// the count check and be caught by the types alone.
static R_NativePrimitiveArgType simsets_t[] = {I_, R_, R_, I_, I_, I_, I_,
                                               I_, I_, I_, R_, R_, I_, I_,
                                               R_, R_, R_, R_, I_};
static R_NativePrimitiveArgType simone_t[] = {R_, R_, I_, I_, I_, R_, R_};
// simone_t with one more double at the front: 8 arguments against 7.
static R_NativePrimitiveArgType simonemx_t[] = {R_, R_, R_, I_, I_, I_, R_,
                                                R_};
static R_NativePrimitiveArgType tmvhyper_t[] = {R_, I_, R_, R_, R_};
static R_NativePrimitiveArgType fitverified_t[] = {I_, R_, I_, I_, I_, I_, I_,
                                                   I_, R_, R_, R_, R_, I_, I_,
                                                   R_};
// The 15 types of fitverified_t followed by two integers.
static R_NativePrimitiveArgType fitbounded_t[] = {I_, R_, I_, I_, I_, I_, I_,
                                                  I_, R_, R_, R_, R_, I_, I_,
                                                  R_, I_, I_};

// Makes one table row: the routine's name as a string, its address, the argument count and the
// types. The count comes from sizeof, so types must be a true array and not a pointer; rowbatch_t,
// with four elements, gives 4.
#define CDEF(name, types) \
    {#name, (DL_FUNC) &name, sizeof(types) / sizeof(types[0]), types}

// Routines for .C. R reads rows until it meets a NULL name, so the closing row must stay last; an
// entry placed after it would not be registered.
static const R_CMethodDef CEntries[] = {
    CDEF(chol, chol_t),
    CDEF(tdet, tdet_t),
    CDEF(matinv, matinv_t),
    CDEF(rowchol, rowbatch_t),
    CDEF(rowinv, rowbatch_t),
    CDEF(rowprod, rowprod_t),
    CDEF(rnormn, rnormn_t),
    CDEF(rnormns, rnormn_t),
    CDEF(rgamman, rgamman_t),
    CDEF(rgammans, rgamman_t),
    CDEF(rwishart1, rwishart1_t),
    CDEF(rwishart1s, rwishart1_t),
    CDEF(trwish1, rwishart1_t),
    CDEF(rwishartn, rwishartn_t),
    CDEF(rwishartns, rwishartn_t),
    CDEF(Fit_F, fit_t),
    CDEF(Fit_MVF, fit_t),
    CDEF(tloglik, tloglik_t),
    CDEF(tGloglik, tloglik_t),
    CDEF(SimMVN_IW, sim_t),
    CDEF(SimMVN_mxIW, simmx_t),
    CDEF(SimNorm_IG, sim_t),
    CDEF(SimSets, simsets_t),
    CDEF(SimOneMVN_IW, simone_t),
    CDEF(SimOneMVN_mxIW, simonemx_t),
    CDEF(SimOneNorm_IG, simone_t),
    CDEF(tmvhyper, tmvhyper_t),
    CDEF(Fit_verified, fitverified_t),
    CDEF(Fit_bounded, fitbounded_t),
    {NULL, NULL, 0, NULL}
};

// Here the argument count is written by hand, and the cast to DL_FUNC hides the signature from the
// compiler. R rejects a .Call whose number of arguments differs from nargs, so a wrong count shows
// up at run time: strings_distinct(x, threads) needs 2.
#define CALLDEF(name, nargs) {#name, (DL_FUNC) &name, nargs}

// Routines for .Call, which take and return SEXP; R checks their argument count but not their
// types. The NULL row ends the table, as in CEntries.
static const R_CallMethodDef CallEntries[] = {
    {"run_testthat_tests", (DL_FUNC) &run_testthat_tests, 1},
    CALLDEF(design_summaries, 5),
    CALLDEF(row_summaries, 5),
    CALLDEF(list_summaries, 4),
    CALLDEF(threaded_design_summaries, 6),
    CALLDEF(threaded_row_summaries, 6),
    CALLDEF(threaded_list_summaries, 5),
    CALLDEF(positive_definite_stack, 3),
    CALLDEF(any_infinite, 2),
    CALLDEF(list_matrix_shapes, 1),
    CALLDEF(group_statistics_columns, 8),
    CALLDEF(threaded_group_statistics, 10),
    CALLDEF(bh_adjust, 1),
    CALLDEF(threaded_bh_adjust, 2),
    CALLDEF(deferred_bh_adjust, 2),
    CALLDEF(deferred_state, 1),
    CALLDEF(pairs_bh_adjust, 2),
    CALLDEF(summaries_range, 4),
    CALLDEF(means_far_from_zero, 4),
    CALLDEF(stack_diagonals, 3),
    CALLDEF(stack_traces, 4),
    CALLDEF(row_means, 3),
    CALLDEF(wishart_draws, 4),
    CALLDEF(batch_chol_stack, 1),
    CALLDEF(batch_inv_stack, 1),
    CALLDEF(batch_prod_stack, 2),
    CALLDEF(batch_prod_interleaved, 3),
    CALLDEF(any_nonfinite, 1),
    CALLDEF(set_fit_progress, 2),
    CALLDEF(linmodel_design, 6),
    CALLDEF(linmodel_list, 4),
    CALLDEF(contrast_statistics_columns, 9),
    CALLDEF(joint_statistics_columns, 9),
    CALLDEF(scaledshape_fit, 6),
    CALLDEF(scaledshape_statistics_columns, 9),
    CALLDEF(common_footing_loglik, 7),
    CALLDEF(trace_footing_shift, 5),
    CALLDEF(robust_fit, 8),
    CALLDEF(robust_loglik, 6),
    CALLDEF(robust_screen, 8),
    CALLDEF(robust_statistics_columns, 6),
    CALLDEF(study_sets, 11),
    CALLDEF(run_chunks_check, 3),
    CALLDEF(fit_context_check, 6),
    CALLDEF(bounded_fit, 8),
    CALLDEF(plan_draw_set, 7),
    CALLDEF(f_upper_tail_values, 3),
    CALLDEF(sum_rank_curves, 2),
    CALLDEF(strings_distinct, 2),
    {NULL, NULL, 0}
};

/* Routines other packages' native code reaches through R_GetCCallable
 * (see inst/include/Quarvel.h). */
#define CCALLABLE(name) R_RegisterCCallable("Quarvel", #name, (DL_FUNC) &name)

// Publishes C functions under their own names as strings. A client casts the pointer back to the
// type it expects, so renaming a function or changing its signature breaks clients at run time,
// with no compile error here. None of these names is in the two tables above, so .C and .Call do
// not reach them.
static void register_ccallables(void)
{
    CCALLABLE(det);
    CCALLABLE(ludcmp);
    CCALLABLE(lubksb);
    CCALLABLE(loglikEV);
    CCALLABLE(GloglikEV);
    CCALLABLE(Fit_F1);
    CCALLABLE(fHESSEV);
    CCALLABLE(loglik);
    CCALLABLE(lmgamma);
    CCALLABLE(Gloglik);
    CCALLABLE(dimgamma);
    CCALLABLE(trimgamma);
    CCALLABLE(Fit_MVF1);
    CCALLABLE(fHESS);
    CCALLABLE(cmprPoHT2);
    CCALLABLE(cmprHT2);
    CCALLABLE(cmprPoUT2);
    CCALLABLE(cmprUT2);
    CCALLABLE(printglist);
    CCALLABLE(printmat);
}

// R calls this when it loads the library and finds it by name, R_init_ plus the library's name,
// hence extern "C" and the exact spelling.
extern "C" void R_init_Quarvel(DllInfo *dll)
{
    // The two NULLs stand for .Fortran and .External, which have no routines here.
    R_registerRoutines(dll, CEntries, CallEntries, NULL, NULL);
    // Turns off the search of the library's exported symbols, so R code reaches just what the
    // tables register. A new entry point therefore needs a table row even when it is exported.
    R_useDynamicSymbols(dll, FALSE);
    register_ccallables();
    register_deferred_classes(dll);
}
