/*
 * qelsdk: the token-scanner library. Umbrella header for hosts: includes
 * every public header of the library. Sources of the library include the
 * headers they use instead.
 */
#ifndef QELSDK_H
#define QELSDK_H

#include "qelsdk_accum.h"
#include "qelsdk_base.h"
#include "qelsdk_decoder.h"
#include "qelsdk_delivery.h"
#include "qelsdk_dirtools.h"
#include "qelsdk_errors.h"
#include "qelsdk_export.h"
#include "qelsdk_handle.h"
#include "qelsdk_hashtable.h"
#include "qelsdk_html.h"
#include "qelsdk_iconv.h"
#include "qelsdk_ip.h"
#include "qelsdk_obf.h"
#include "qelsdk_phonecc.h"
#include "qelsdk_punycode.h"
#include "qelsdk_raw.h"
#include "qelsdk_scanner.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_statfile.h"
#include "qelsdk_tld.h"
#include "qelsdk_tokens.h"
#include "qelsdk_url.h"
#include "qelsdk_urlcode.h"
#include "qelsdk_utf8.h"
#include "stat_hashtable.h"

#endif /* QELSDK_H */
