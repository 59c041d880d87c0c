/* Entry point of the C++ unit tests (testthat's Catch integration).  The
 * runner that testthat generates uses R's unprefixed API names. */
#undef R_NO_REMAP
#define TESTTHAT_TEST_RUNNER
#include <testthat.h>
