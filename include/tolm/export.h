// SPDX-License-Identifier: BSD-3-Clause
/* TOLM: the mark of the libraries' public functions. The libraries are
 * built with their symbols hidden; a shared library exports exactly the
 * functions declared with TOLM_API. */
#ifndef TOLM_EXPORT_H
#define TOLM_EXPORT_H

#ifndef TOLM_API
#if defined(__GNUC__)
#define TOLM_API __attribute__((visibility("default")))
#else
#define TOLM_API
#endif
#endif

#endif /* TOLM_EXPORT_H */
