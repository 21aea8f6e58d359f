/*
 * mhchecklib: the header-chain checker's library, one include for its
 * callers: shared types and text helpers, the DNS context with its objects,
 * records, record contexts and relation pairs.
 */
#ifndef MHCHECKLIB_H
#define MHCHECKLIB_H

#include "mhchecklib_types.h"
#include "mhchecklib_dns.h"
#include "mhchecklib_qdata.h"
#include "mhchecklib_rr.h"
#include "mhchecklib_rltn.h"
#include "mhchecklib_query.h"
#include "mhchecklib_kinds.h"
#include "mhchecklib_engine.h"
#include "mhchecklib_rltnctx.h"
#include "mhchecklib_stack.h"

#endif /* MHCHECKLIB_H */
