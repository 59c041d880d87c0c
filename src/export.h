/* Linkage of the library's public routines: C names, visible in the shared
 * library, so that R's .C interface and other packages' native code find
 * them by name. */
#ifndef QUARVEL_EXPORT_H
#define QUARVEL_EXPORT_H

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

#endif
