/* Grouped summaries of a real data set in one native pass: every group's
 * mean vector, sample covariance matrix and pooled sum of squares (in the
 * arithmetic of the studies' groupsummary, their numbers bit for bit), from
 * the data as they arrive, without first splitting them into one array per
 * group.  Two layouts: a features x samples matrix with a map from
 * (replicate unit, coordinate) to sample column, and rows of replicate
 * vectors with a group code per row.  Also the four statistics of every
 * group from its summaries, the positive-definiteness flags of a stack of
 * matrices and a scan for infinite values.  All are .Call
 * entries; none changes its arguments.  The threaded_* forms take a
 * thread count and give the same numbers at any count. */
#ifndef QUARVEL_SUMMARIES_H
#define QUARVEL_SUMMARIES_H

#include <Rinternals.h>

#include "export.h"

QV_EXPORT SEXP design_summaries(SEXP x, SEXP columns, SEXP baseline,
                                SEXP labels, SEXP coords);
QV_EXPORT SEXP row_summaries(SEXP y, SEXP codes, SEXP ngroups, SEXP labels,
                             SEXP coords);
QV_EXPORT SEXP list_summaries(SEXP mats, SEXP dim, SEXP labels,
                              SEXP coords);
/* The same on threads threads (threads.h): the numbers do not depend on
 * their number. */
QV_EXPORT SEXP threaded_design_summaries(SEXP x, SEXP columns, SEXP baseline,
                                         SEXP labels, SEXP coords,
                                         SEXP threads);
QV_EXPORT SEXP threaded_row_summaries(SEXP y, SEXP codes, SEXP ngroups,
                                      SEXP labels, SEXP coords,
                                      SEXP threads);
QV_EXPORT SEXP threaded_list_summaries(SEXP mats, SEXP dim, SEXP labels,
                                       SEXP coords, SEXP threads);
QV_EXPORT SEXP positive_definite_stack(SEXP S, SEXP dim, SEXP threads);
QV_EXPORT SEXP any_infinite(SEXP x, SEXP columns);
QV_EXPORT SEXP list_matrix_shapes(SEXP x);
QV_EXPORT SEXP group_statistics_columns(SEXP nreps, SEXP mean, SEXP cov,
                                        SEXP ss, SEXP nu, SEXP Lambda,
                                        SEXP shape, SEXP scale);
QV_EXPORT SEXP threaded_group_statistics(SEXP nreps, SEXP mean, SEXP cov,
                                         SEXP ss, SEXP nu, SEXP Lambda,
                                         SEXP shape, SEXP scale,
                                         SEXP threads, SEXP own_tails);
QV_EXPORT SEXP bh_adjust(SEXP p);
QV_EXPORT SEXP threaded_bh_adjust(SEXP p, SEXP threads);
/* threaded_bh_adjust by the sort of (key, position) pairs, which it takes
 * for 2^32 and more p-values: the tests' oracle of the packed sort. */
QV_EXPORT SEXP pairs_bh_adjust(SEXP p, SEXP threads);
QV_EXPORT SEXP summaries_range(SEXP nreps, SEXP mean, SEXP cov, SEXP ss);
QV_EXPORT SEXP stack_diagonals(SEXP S, SEXP dim, SEXP threads);
QV_EXPORT SEXP stack_traces(SEXP S, SEXP A, SEXP k, SEXP threads);
QV_EXPORT SEXP row_means(SEXP x, SEXP cols, SEXP threads);
QV_EXPORT SEXP means_far_from_zero(SEXP nreps, SEXP mean, SEXP cov,
                                   SEXP threads);

#endif
