/*
 * Coding of RAW statistics payloads: the layout and the coding functions
 * are declared in qelsdk_raw.h; this name is kept for the components that
 * include it.
 */
#ifndef QELSDK_RAW_INTERNAL_H
#define QELSDK_RAW_INTERNAL_H

#include "qelsdk_raw.h"

#endif /* QELSDK_RAW_INTERNAL_H */
