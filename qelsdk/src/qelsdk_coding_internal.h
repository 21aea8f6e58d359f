/* The coding helpers under the name the C components include; the helpers
 * themselves are public and live in qelsdk_coding.h. */
#ifndef QELSDK_CODING_INTERNAL_H
#define QELSDK_CODING_INTERNAL_H

#include "qelsdk_coding.h"

#endif /* QELSDK_CODING_INTERNAL_H */
