/*
 * Symbol visibility of the C components. Libraries are built with hidden
 * visibility; only declarations marked QELSDK_API are exported.
 */
#ifndef QELSDK_EXPORT_H
#define QELSDK_EXPORT_H

#if defined(__GNUC__)
#define QELSDK_API __attribute__((visibility("default")))
#else
#define QELSDK_API
#endif

#endif /* QELSDK_EXPORT_H */
