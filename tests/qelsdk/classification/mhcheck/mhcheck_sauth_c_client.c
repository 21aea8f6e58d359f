/*
 * A plain C host of the sender-authentication check, linked against the
 * shared library only.
 *
 *   mhcheck_sauth_c_client TOKENS MESSAGE PYTHON PEER ZONEDATA
 *
 * TOKENS holds the scanner's tokens of MESSAGE, one "type<TAB>hex text"
 * line each. The program feeds them and the raw message to a
 * sender-authentication context, answers its DNS and SPF questions through
 * the answer peer (PYTHON PEER ZONEDATA: unbound and python3-spf, one
 * question per line), runs the sender network check on the header checker
 * it holds, and prints what it found:
 *
 *   sauth <mask>  /  mhch <mask>  /  mtas <n>
 *   mta <i> <from IP or -> <HELO or ->      (public order, bottom first)
 *   sides <n>
 *   side <s> <bottom MTA> <delivery MTA> <top MTA> <group> <first e-mail or ->
 *   sip <IP or ->  /  snetwork <domain or ->
 *
 * Exit status 77 when the peer cannot start, 1 on any failure.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mhcheck_sauth.h"

static FILE *to_peer;
static FILE *from_peer;

static int read_line(FILE *f, char *buf, size_t size) {
  if (fgets(buf, (int)size, f) == NULL) return 0;
  buf[strcspn(buf, "\r\n")] = '\0';
  return 1;
}

static int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static unsigned check_from(PMHChSAuthS ctx, void *ext, PMHChEmailS from) {
  (void)ctx;
  (void)ext;
  return from != NULL;
}

static MHChErrT fill_task(PMHChSAuthS ctx, void *ext, PMHChSAuthTaskS task) {
  (void)ctx;
  (void)ext;
  task->check_mask = MHChSAuthCheck_DNS | MHChSAuthCheck_DKIM;
  return MHCheck_Ok;
}

/* Answers one question through the peer; 0 when it was given up. */
static int answer(PMHChDNSCtxS dns, const MHChQS *q) {
  char line[8192];
  if (q->qType == MHChQ_SPF) {
    const MHChQData_SPF *s = (const MHChQData_SPF *)q->qData;
    const char *w;
    MHChSPFResT r = MHChSPFRes_None;
    fprintf(to_peer, "SPF %s %s\n", s->domain, s->IP);
    fflush(to_peer);
    if (!read_line(from_peer, line, sizeof line) || strncmp(line, "SPF\t", 4) != 0) return 0;
    w = line + 4;
    if (strcmp(w, "pass") == 0) r = MHChSPFRes_Pass;
    else if (strcmp(w, "fail") == 0) r = MHChSPFRes_Fail;
    else if (strcmp(w, "softfail") == 0) r = MHChSPFRes_SoftFail;
    else if (strcmp(w, "neutral") == 0) r = MHChSPFRes_Neutral;
    return mhchecklib_add_spf_check_result_pr(dns, s->domain, s->IP, r) == MHCheck_Ok;
  }
  if (q->qType >= MHChQ_A && q->qType <= MHChQ_TXT) {
    const MHChQData_RR *d = (const MHChQData_RR *)q->qData;
    const char *recs[64];
    unsigned n = 0;
    char *p;
    fprintf(to_peer, "%s %s\n", mhchecklib_QueryTToStr(q->qType), d->object);
    fflush(to_peer);
    if (!read_line(from_peer, line, sizeof line) || strncmp(line, "OK", 2) != 0) return 0;
    p = line + 2;
    while (*p == '\t' && n < 64) {
      *p++ = '\0';
      recs[n++] = p;
      p += strcspn(p, "\t");
    }
    return mhchecklib_add_dns_pr(dns, d->object, n ? recs : NULL, n, (DNSRRT)q->qType) == MHCheck_Ok;
  }
  return 0;
}

/* Calls `step` until it hands out no question; 0 on success. */
static int converse(PMHChDNSCtxS dns, PMHChSAuthS s, PMHCheckS h, int level) {
  int round;
  for (round = 0; round < 10000; ++round) {
    PMHChQS q = NULL;
    unsigned n = 0, i;
    MHChErrT r = s != NULL ? mhchsauth_check_message(s, &q, &n)
                           : mhchecklib_check_stack(h, level, &q, &n);
    if (r != MHCheck_Ok) return 1;
    if (n == 0) return 0;
    for (i = 0; i < n; ++i) {
      if (!answer(dns, &q[i])) mhchecklib_interrupt_awaited_query_pr(dns, (MHChQT)q[i].qType, q[i].qData);
    }
    mhchecklib_release_query_data(q, n);
    free(q);
  }
  return 1;
}

static const char *or_dash(const char *s) { return s != NULL ? s : "-"; }

int main(int argc, char **argv) {
  int in[2], out[2];
  pid_t pid;
  char line[70000];
  FILE *tf, *mf;
  char *msg;
  long msg_len;
  DKIM_LIB *lib;
  PMHChSAuthS s = NULL;
  PMHCheckS h;
  PMHChDNSCtxS dns;
  MHCheckSenderAuthenticationTaskObjectStruct obj;
  MHChMTAS m;
  unsigned i;
  int status = 0;

  if (argc != 6) return 1;
  if (pipe(in) != 0 || pipe(out) != 0) return 1;
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(argv[3], argv[3], argv[4], argv[5], (char *)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_peer = fdopen(in[1], "w");
  from_peer = fdopen(out[0], "r");
  if (!read_line(from_peer, line, sizeof line) || strcmp(line, "READY") != 0) {
    fclose(to_peer);
    waitpid(pid, &status, 0);
    return 77;
  }

  obj.ctx_ext = NULL;
  obj.check_from_callback = check_from;
  obj.fill_task_callback = fill_task;
  lib = dkim_lib_init();
  if (mhchsauth_create_context(&s, &obj, lib) != MHCheck_Ok) return 1;
  h = mhchsauth_dns_ctx(s);
  dns = mhchecklib_get_dns_ctx(h);

  tf = fopen(argv[1], "r");
  if (tf == NULL) return 1;
  while (read_line(tf, line, sizeof line)) {
    char *tab = strchr(line, '\t');
    size_t k, len;
    if (tab == NULL) continue;
    *tab = '\0';
    len = strlen(tab + 1) / 2;
    for (k = 0; k < len; ++k) {
      tab[1 + k] = (char)(hexval(tab[1 + 2 * k]) * 16 + hexval(tab[2 + 2 * k]));
    }
    tab[1 + len] = '\0';
    mhchsauth_check_token(s, atoi(line), tab + 1, (int)len);
  }
  fclose(tf);
  mf = fopen(argv[2], "rb");
  if (mf == NULL) return 1;
  fseek(mf, 0, SEEK_END);
  msg_len = ftell(mf);
  fseek(mf, 0, SEEK_SET);
  msg = (char *)malloc((size_t)msg_len + 1);
  if (msg == NULL || fread(msg, 1, (size_t)msg_len, mf) != (size_t)msg_len) return 1;
  fclose(mf);
  mhchsauth_msg_chunk_process(s, msg, (int)msg_len);
  free(msg);

  if (converse(dns, s, NULL, 0) != 0) return 1;
  if (converse(dns, NULL, h, MHChLevel_AddChecks | MHChLevel_Add_SNetwork) != 0) return 1;

  printf("sauth %u\n", mhchsauth_res_mask(s));
  printf("mhch %u\n", mhchecklib_res_mask(h));
  printf("mtas %u\n", mhchecklib_mtas_num(h));
  for (i = 0; i < mhchecklib_mtas_num(h); ++i) {
    if (mhchecklib_mta_info(h, (int)i, &m) == NULL) return 1;
    printf("mta %u %s %s\n", i, or_dash(m.frIP), or_dash(m.frHELO.value));
  }
  printf("sides %u\n", mhchecklib_sides_num(h));
  for (i = 0; i < mhchecklib_sides_num(h); ++i) {
    PMHChEmailS e = mhchecklib_side_email(h, (int)i, 0);
    printf("side %u %d %d %d %d %s\n", i, mhchecklib_side_mta_bot_index(h, (int)i),
           mhchecklib_side_mta_delv_index(h, (int)i), mhchecklib_side_mta_top_index(h, (int)i),
           mhchecklib_side_slg_index(h, (int)i), e != NULL ? e->value : "-");
  }
  printf("sip %s\n", mhchecklib_smta(h, &m) != NULL ? or_dash(m.frIP) : "-");
  printf("snetwork %s\n", or_dash(mhchecklib_SNetwork(h)));

  mhchsauth_release_context(s);
  dkim_lib_close(lib);
  fclose(to_peer);
  fclose(from_peer);
  waitpid(pid, &status, 0);
  return 0;
}
