/*
 * The URL builder's host step for the token loop: the same as url_add_host,
 * and it tells the built-in top-level-domain check's answer for the host it
 * wrote, which the domain step derived from the URL asks again. C++ only.
 */
#ifndef QELSDK_URL_INTERNAL_H
#define QELSDK_URL_INTERNAL_H

#include "qelsdk_url.h"

// The top-level-domain check url_add_host made of the host it wrote.
struct UrlHostCheck {
  const char *text = nullptr;  // the checked text in the record; null: none told
  int len = 0;
  bool ok = false;      // the check passed
  unsigned pre = 0;     // offset of the registrable name (when ok)
};

// url_add_host; when the host is a domain name checked by the built-in list
// (no host check installed in qel), *check tells that check.
extern "C" void url_add_host_checked(QELSDK_URL url, const char *txt, int len,
                                     struct qel_sdk *qel, UrlHostCheck *check);

#endif  // QELSDK_URL_INTERNAL_H
