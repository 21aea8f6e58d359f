/* A language plug-in for the language-detection tests.
 *
 * Built with -DFILTER_PATH="..." -DFILTER_BITS=n -DFILTER_HASHES=k it reads
 * a Bloom filter of n bits at load time and answers whether the first k of
 * the 20 hash values of a word all hit set bits. Built with -DANSWER=v it
 * answers v to every word; with -DNO_CHECK it lacks the check function. */
#include <stdio.h>
#include <stdlib.h>

#ifndef NO_CHECK
#ifdef FILTER_PATH
static unsigned char *filter;

__attribute__((constructor)) static void load_filter(void) {
  FILE *f = fopen(FILTER_PATH, "rb");
  if (f == NULL) return;
  filter = malloc(FILTER_BITS / 8);
  if (filter != NULL && fread(filter, 1, FILTER_BITS / 8, f) != FILTER_BITS / 8) {
    free(filter);
    filter = NULL;
  }
  fclose(f);
}

__attribute__((destructor)) static void free_filter(void) { free(filter); }
#endif

int checkEntryInBloomEX(unsigned int *sum, int n) {
#ifdef ANSWER
  (void)sum;
  (void)n;
  return ANSWER;
#else
  int i;
  if (filter == NULL || n < FILTER_HASHES) return 0;
  for (i = 0; i < FILTER_HASHES; ++i) {
    unsigned b = sum[i] % FILTER_BITS;
    if (!(filter[b >> 3] & (1u << (b & 7)))) return 0;
  }
  return 1;
#endif
}
#else
int notTheCheckFunction(void) { return 1; }
#endif
