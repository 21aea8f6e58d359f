/* A C program on the shared library's URL interface: it encrypts and
 * decrypts a URL, converts URLs to domains and takes the address of every
 * exported function of the URL library, so linking fails when one of them
 * is not exported. Exit status 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "urlencode.h"

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const void *exported[] = {
      (const void *)encode_sbl,        (const void *)decode_sbl,
      (const void *)escape_url,        (const void *)escape_url_lower,
      (const void *)escape_url_int,    (const void *)unescape_url,
      (const void *)encode_url,        (const void *)decode_url,
      (const void *)blowfish_set_key,  (const void *)blowfish_encrypt,
      (const void *)blowfish_decrypt,  (const void *)parse_url,
      (const void *)url_get_next_token, (const void *)yyurllex,
      (const void *)url_to_domain,     (const void *)url_to_domain_ext,
      (const void *)url_domain_deobfuscate, (const void *)url_path_deobfuscate,
      (const void *)urlsym_deobfuscate, (const void *)rcpt_to_encrypt_length,
      (const void *)rcpt_to_encrypt,   (const void *)rcpt_to_decrypt,
      (const void *)rcpt_to_encrypt_length_16, (const void *)rcpt_to_encrypt_16,
      (const void *)rcpt_to_decrypt_16, (const void *)domain_isascii,
  };
  size_t i;
  for (i = 0; i < sizeof exported / sizeof exported[0]; ++i) check(exported[i] != NULL, "exported function");

  BLOWFISH_KEY key;
  const char secret[] = "c client key";
  blowfish_set_key(&key, (int)strlen(secret), (const unsigned char *)secret);

  /* Encrypt a site and path, then decrypt it in place. */
  const char url[] = "www.example.org/offers?id=42";
  char buf[256];
  int n = encode_url(&key, 1, url, 15, (int)strlen(url) - 15, buf, (int)sizeof buf, 1);
  check(n > 16 && strncmp(buf, "www.example.org-", 16) == 0, "encode_url keeps the site readable");
  n = decode_url(&key, NULL, buf, n);
  check(n == (int)strlen(url) && strcmp(buf, url) == 0, "decode_url restores the URL");

  /* URL to domain, and back. */
  const char *urls[] = {"http://WWW.Example.ORG/offers?id=42", "https://user@%73hop.example.com:8443/a/b/",
                        "http://0x7f.1/x"};
  const char *want[] = {"www.example.org/offers?id=42", "shop.example.com/a/b/", "127.0.0.1/x"};
  for (i = 0; i < 3; ++i) {
    n = url_to_domain(&key, urls[i], (int)strlen(urls[i]), buf, (int)sizeof buf, 0);
    check(n > 0, "url_to_domain");
    if (n > 0) {
      printf("%s -> %s\n", urls[i], buf);
      n = decode_url(&key, NULL, buf, n);
      check(n > 0 && strcmp(buf, want[i]) == 0, "domain decodes to the normalised URL");
    }
  }
  check(url_to_domain(&key, "/no/site", 8, buf, (int)sizeof buf, 0) == URLENC_ERR_INPUT,
        "a URL without a site");
  return failures == 0 ? 0 : 1;
}
