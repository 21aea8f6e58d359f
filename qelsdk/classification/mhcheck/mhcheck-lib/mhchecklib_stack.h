/*
 * mhchecklib_stack: the header-chain checker proper.
 *
 * A context rebuilds the delivery path of one message from the token
 * scanner's tokens (mhchecklib_check_token) and the SMTP envelope: the
 * Received chain as a stack of MTAs, the addresses the header and envelope
 * name (delivery elements), the header fields of interest, and from them
 * the "sides" of the path (originator, forwarders, final recipient). Check
 * levels then decide hop by hop which MTAs are vouched for by DNS relations
 * and so find the sender IP (SIP).
 *
 * Calling order: create (or create_client over a shared DNS context);
 * options and callbacks; envelope calls (before the first Received token);
 * every header token in order; then repeatedly mhchecklib_check_stack with
 * the wanted level, answering the returned questions (mhchecklib_add_dns,
 * mhchecklib_add_spf_check_result, or mhchecklib_interrupt_*), until it
 * returns with no question; read the results; reset or release.
 *
 * Public indices count from the bottom of the header: index 0 is the
 * oldest hop. IP addresses cross the interface as forward dotted text.
 * Results are MHChErrT codes unless stated. A failed check step is sticky
 * (every later check returns 2) until a reset.
 *
 * Thread safety: none; a context, its DNS client and a shared DNS context
 * are used by one thread at a time. Callbacks run inside the caller's calls.
 */
#ifndef MHCHECKLIB_STACK_H
#define MHCHECKLIB_STACK_H

#include "mhchecklib_rltnctx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MHCheckStruct MHCheckStruct;
typedef MHCheckStruct *PMHCheckS;

/* Check levels: the low byte is the base level, bits 8..15 add checks. */
typedef enum MHCheckLevelType {
  MHChLevel_NoChecks = 0,
  MHChLevel_Pity = 1,
  MHChLevel_PreFiltering = 2,
  MHChLevel_SIPDetect = 3,
  MHChLevel_AddChecks = 4,
  MHChLevel_Last = 5,
  MHChLevel_BaseMask = 0xFF,
  MHChLevel_AddMask = 0xFF00,
  MHChLevel_Add_SNetwork = 0x100,
  MHChLevel_Add_SIP_Permission = 0x200,
  MHChLevel_Add_SMTA_Relations = 0x400,
  MHChLevel_Add_SMTA_HELO_Relations = 0x800,
  MHChLevel_Add_SMTA_MFR = 0x1000,
  MHChLevel_Add_SMTA_SEN = 0x2000,
  MHChLevel_Add_SMTA_RPA = 0x4000
} MHCheckLevelType;
typedef int MHChLevelT;

typedef enum MHCheckProgressType {
  MHChProgress_Unknown = -1,
  MHChProgress_MsgBuffering = 0,
  MHChProgress_CheckStack = 1,
  MHChProgress_L2_shift = 15,
  MHChProgress_Have_IP = 16,
  MHChProgress_Prep_FrSe = 17,
  MHChProgress_Prep_LBl = 18,
  MHChProgress_Prep_Delv = 19,
  MHChProgress_Sides_Prep = 20,
  MHChProgress_Se_After_XBT = 21,
  MHChProgress_Se = 22,
  MHChProgress_Last_RPA = 23,
  MHChProgress_MID = 24,
  MHChProgress_LUN = 25,
  MHChProgress_Fill_BS_Ctx = 26,
  MHChProgress_Ignored_Local = 27,
  MHChProgress_Start_Status = 28,
  MHChProgress_Sides_Chains_Prepare = 29,
  MHChProgress_Sides_Focus = 30,
  MHChProgress_Sides_Process = 31,
  MHChProgress_MXZ_Update = 32,
  MHChProgress_MXZ_Process = 33,
  MHChProgress_Known = 34,
  MHChProgress_WebUI = 35,
  MHChProgress_MUA = 36,
  MHChProgress_Prep_LZ = 37,
  MHChProgress_PrLoExch = 38,
  MHChProgress_Sides_Update = 39,
  MHChProgress_Sides_Verify = 40,
  MHChProgress_Update = 41,
  MHChProgress_Prep_SIP = 42,
  MHChProgress_SNetwork = 43,
  MHChProgress_EPS_Rltns = 44,
  MHChProgress_HELO_Rltns = 45,
  MHChProgress_L3_shift = 255,
  MHChProgress_Side_Focus = 256,
  MHChProgress_Side_Process = 257,
  MHChProgress_MXZ = 258,
  MHChProgress_SMTA_SEN_Rltns = 259,
  MHChProgress_SMTA_RPA_Rltns = 260,
  MHChProgress_SMTA_MFR_Rltns = 261,
  MHChProgress_Done = 0xFFFF
} MHCheckProgressType;
typedef int MHChProgressT;

/* Bits of the stack result (internal state). */
typedef enum MHCheckStackProcessResultType {
  MHSt_NoErrors = 0,
  MHSt_CheckError = 1,
  MHSt_Info_Domain = 2,
  MHSt_Info_IP = 8,
  MHSt_Break = 0x10,
  MHSt_BreakAtEnd = 0x20,
  MHSt_CurrentPass = 0x40,
  MHSt_Pass = 0x10000,
  MHSt_SPFPass = 0x20000,
  MHSt_MXPass = 0x40000,
  MHSt_RPaPass = 0x80000,
  MHSt_SCtxPass = 0x100000,
  MHSt_RPaCtxPass = 0x200000,
  MHSt_WebUIPass = 0x400000,
  MHSt_MUAPass = 0x800000,
  MHSt_FwdPass = 0x1000000,
  MHSt_MIDCtxPass = 0x2000000,
  MHSt_LUnsCtxPass = 0x4000000
} MHCheckStackProcessResultType;

/* The public result mask. */
typedef enum MHCheckResultMaskType {
  MHChResMask_Empty = 0,
  MHChResMask_Check_Error = 1,
  MHChResMask_Stack_Verified = 2,
  MHChResMask_Stack_Ambiguous = 4,
  MHChResMask_SIP_Detected = 8,
  MHChResMask_SIP_Trusted = 0x10,
  MHChResMask_SNetwork_Detected = 0x20,
  MHChResMask_Fwd_Detected = 0x100,
  MHChResMask_Stack_Local = 0x1000
} MHCheckResultMaskType;
typedef unsigned MHChResMaskT;

typedef enum MHCheckCheckToolType {
  CheckTool_Null = 0,
  CheckTool_Trusted = 0x1,
  CheckTool_Ignored = 0x2,
  CheckTool_Local = 0x4,
  CheckTool_SenderSPF = 0x8,
  CheckTool_MXCtx = 0x10,
  CheckTool_RPaSpf = 0x20,
  CheckTool_SenderCtx = 0x40,
  CheckTool_FromSPF = 0x80,
  CheckTool_KnownMTA = 0x100,
  CheckTool_RPaCtx = 0x200,
  CheckTool_WebUI = 0x400,
  CheckTool_MUA = 0x800,
  CheckTool_FwdSpf = 0x1000,
  CheckTool_PrLoExch = 0x2000,
  CheckTool_SMTAAtBottom = 0x4000,
  CheckTool_MXSMTAAtBottom = 0x8000,
  CheckTool_MIDCtx = 0x10000,
  CheckTool_LUnCtx = 0x20000,
  CheckTool_Full = 0x3FFFF
} MHCheckCheckToolType;
#define CheckTool_All 0xFFFFFFFFu
typedef unsigned MHChCheckToolT;

/* Status of an MTA. */
typedef enum MHCheckMTACheckStatusType {
  MTASt_Empty = 0,
  MTASt_Check = 1,
  MTASt_Skip_Trusted = 2,
  MTASt_Skip_Ignored = 3,
  MTASt_Skip_Local = 4,
  MTASt_Skip_Pass = 5,
  MTASt_NotPass = 6,
  MTASt_Skip_MX = 7,
  MTASt_Skip_PassByRPa = 8,
  MTASt_Skip_PassBySACtx = 9,
  MTASt_Skip_PassBySMXCtx = 10,
  MTASt_Skip_Known = 11,
  MTASt_Skip_PassByRPaACtx = 12,
  MTASt_Skip_PassByRPaMXCtx = 13,
  MTASt_Skip_PassAsWebUI = 14,
  MTASt_Skip_PassAsMUA = 15,
  MTASt_Skip_PassByFwd = 16,
  MTASt_Skip_PassAsPrLoExch_NoIP = 17,
  MTASt_Skip_PassAsPrLoExch_IP = 18,
  MTASt_Skip_PassAsSIPAtBottom = 19,
  MTASt_Skip_PassAsMXSIPAtBottom = 20,
  MTASt_Skip_PassByMIDACtx = 21,
  MTASt_Skip_PassByLUnACtx = 22
} MHCheckMTACheckStatusType;
typedef int MHChMTAStT;

/* Kind of a delivery element. */
typedef enum MHCheckDelvType {
  Delv_Null = -2,
  Delv_Unknown = -1,
  Delv_For = 0,
  Delv_DeliveredTo = 1,
  Delv_ResentFrom = 2,
  Delv_ResentSender = 3,
  Delv_To = 4,
  Delv_Cc = 5,
  Delv_Bcc = 6,
  Delv_RecipientVerified = 7,
  Delv_ReturnPath = 8,
  Delv_From = 9,
  Delv_Sender = 10,
  Delv_Bottom = 11,
  Delv_TopByDomain = 12,
  Delv_XBeenThere = 13,
  Delv_MsgID = 14,
  Delv_ListUnsubscr = 15,
  Delv_ReplyTo = 16,
  Delv_MailList = 17,
  Delv_ErrorsTo = 18,
  Delv_EnvlpHELO = 19,
  Delv_EnvlpMAILFROM = 20,
  Delv_EnvlpRCPTTO = 21
} MHCheckDelvType;
typedef int MHChDelvT;

typedef enum MHCheckSidePossibleEmailType {
  MHChSPEmail_Unknown = -1,
  MHChSPEmail_SEN = 0,
  MHChSPEmail_RPA = 1,
  MHChSPEmail_MFR = 2,
  MHChSPEmail_FOR = 3,
  MHChSPEmail_DTO = 4,
  MHChSPEmail_XBT = 5,
  MHChSPEmail_TO = 6,
  MHChSPEmail_CC = 7,
  MHChSPEmail_BCC = 8,
  MHChSPEmail_EnvlpMAILFROM = 9,
  MHChSPEmail_EnvlpRCPTTO = 10,
  MHChSPEmail_Last = 11
} MHCheckSidePossibleEmailType;
typedef int MHChSPEmailT;

typedef enum MHCheckEmailPossibleSendersType {
  MHChEPS_Unknown = -1,
  MHChEPS_SEN = 0,
  MHChEPS_RPA = 1,
  MHChEPS_MFR = 2,
  MHChEPS_Last = 3
} MHCheckEmailPossibleSendersType;
typedef int MHChEPST;

typedef enum MHCheckVerfStatusType {
  Verf_Failed = -1,
  Verf_Unknown = 0,
  Verf_Success = 1
} MHCheckVerfStatusType;
typedef int MHChVerfSt;

typedef enum MHCheckQueryLevelType {
  MHChQLevel_Unknown = -1,
  MHChQLevel_Total = 0,
  MHChQLevel_SIPDetect = 1,
  MHChQLevel_Add_SNetwork = 2,
  MHChQLevel_Add_SIP_Perm = 3,
  MHChQLevel_Add_SMTA_SEN_Rlts = 4,
  MHChQLevel_Add_SMTA_SEN_Rlts_f = 5,
  MHChQLevel_Add_SMTA_RPA_Rlts = 6,
  MHChQLevel_Add_SMTA_RPA_Rlts_f = 7,
  MHChQLevel_Add_SMTA_MFR_Rlts = 8,
  MHChQLevel_Add_SMTA_MFR_Rlts_f = 9,
  MHChQLevel_Add_SMTA_HELO_Rlts = 10,
  MHChQLevel_Other = 11,
  MHChQLevel_Last = 12
} MHCheckQueryLevelType;
typedef int MHChQLevelT;

typedef enum MHCheckFieldType {
  MHChF_NoField = -1,
  MHChF_Unknown = 0,
  MHChF_Received = 1,
  MHChF_From = 2,
  MHChF_To = 3,
  MHChF_Cc = 4,
  MHChF_Bcc = 5,
  MHChF_Sender = 6,
  MHChF_Subject = 7,
  MHChF_Delivered_To = 8,
  MHChF_Return_Path = 9,
  MHChF_Reply_To = 10,
  MHChF_Date = 11,
  MHChF_DKIM_Signature = 12,
  MHChF_DomainKey_Signature = 13,
  MHChF_UserAgent = 14,
  MHChF_XMailer = 15,
  MHChF_XBeenThere = 16,
  MHChF_MailList = 17,
  MHChF_ErrorsTo = 18,
  MHChF_NumEls = 19,
  MHChF_FirstEl = 1
} MHCheckFieldType;
typedef int MHChFieldT;

typedef enum MHCheckProtType {
  MHChPr_NoInfo = 0,
  MHChPr_HTTP = 1,
  MHChPr_WebMailUI = 2,
  MHChPr_NumEls = 3,
  MHChPr_Unknown = 4,
  MHChPr_FirstEl = 1
} MHCheckProtType;
typedef int MHChProtT;

typedef enum MHCheckIPType { MHChIP_NoIP = 0, MHChIP_Local = 1, MHChIP_Global = 2 } MHCheckIPType;

/* One e-mail address: the user part, "@" and the lower-cased domain. For a
 * bare domain `domain_shift` is 0. */
typedef struct MHCheckEmailStruct {
  char value[MAX_EMAIL_LEN];
  unsigned domain_shift;     /* start of the domain */
  unsigned domain_tr_shift;  /* start of the registrable domain */
  unsigned domain_tld_shift; /* start of the public suffix */
} MHCheckEmailStruct;
typedef MHCheckEmailStruct MHChEmailS;
typedef MHCheckEmailStruct *PMHChEmailS;

/* One delivery element: an address the header or envelope names. */
typedef struct MHCheckDeliveredStruct {
  MHChDelvT dT;
  MHChEmailS email;
  PDNSObjInfoS D_obj; /* domain object of the address */
  int recv_level;     /* Received fields above it */
  MHChVerfSt vrf_st;
  MHChVerfSt _vrf_st; /* intake values */
  MHChDelvT _dT;
} MHCheckDeliveredStruct;
typedef MHCheckDeliveredStruct MHChDelvS;
typedef MHCheckDeliveredStruct *PMHChDelvS;

/* One Received field. */
typedef struct MHCheckReceiveFromInfoStruct {
  PDNSObjInfoS frip;
  PDNSObjInfoS frdomain_HELO;
  PDNSObjInfoS frdomain_RDNS;
  PDNSObjInfoS bydomain;
  PDNSObjInfoS byip;
  char foremail[MAX_EMAIL_LEN];
  unsigned no_ip_fl;
  MHChProtT via_prot;
  MHChProtT with_prot;
} MHCheckReceiveFromInfoStruct;
typedef MHCheckReceiveFromInfoStruct MHChRFInfoS;

/* Relation check of one address against the sender IP. */
typedef struct MHCheckEPSCheckStruct {
  unsigned mask; /* MTA-domain kinds */
  unsigned mode; /* MHChRltnModeT 0 .. 7 */
} MHCheckEPSCheckStruct;
typedef MHCheckEPSCheckStruct MHChEPSCheckS;

typedef struct MHCheckOptionsStruct {
  unsigned tools_to_use; /* MHChCheckToolT; Ignored and Local are read */
  unsigned ignore_breaks;
  unsigned ext_rltn;
  MHChEPSCheckS EPS_check[3]; /* by MHChEPST */
} MHCheckOptionsStruct;
typedef MHCheckOptionsStruct MHChOptS;

/* Public records; every index in them is public. */
typedef struct MHCheckMTAStruct {
  int byIP_t; /* MHCheckIPType */
  const char *byIP;
  MHChCDomainS byD;
  int frIP_t;
  const char *frIP;
  MHChCDomainS frHELO;
  MHChCDomainS frRDNS;
  unsigned via_prot;
  unsigned with_prot;
  MHChMTADRltnS MTA_HELO_Rltns;
} MHCheckMTAStruct;
typedef MHCheckMTAStruct MHChMTAS;
typedef MHCheckMTAStruct *PMHChMTAS;

typedef struct MHCheckFieldStruct {
  int fT;
  int mta_index;
} MHCheckFieldStruct;
typedef MHCheckFieldStruct MHChFieldS;
typedef MHCheckFieldStruct *PMHChFieldS;

typedef struct MHCheckSidePossibleEmailStruct {
  PMHChEmailS email;
  int email_t;
  MHChMTADRltnS r_mta_rltns;
} MHCheckSidePossibleEmailStruct;
typedef MHCheckSidePossibleEmailStruct MHChSPEmailS;
typedef MHCheckSidePossibleEmailStruct *PMHChSPEmailS;

typedef struct MHCheckSideLocalGroupStruct {
  int side_bot_index;
  int side_top_index;
  int r_mta_index;
} MHCheckSideLocalGroupStruct;
typedef MHCheckSideLocalGroupStruct MHChSLGroupS;
typedef MHCheckSideLocalGroupStruct *PMHChSLGroupS;

typedef struct MHCheckSideStruct {
  PMHChSLGroupS slgroup;
  PMHChSPEmailS emails;
  unsigned emails_num;
  int mta_bot_index;
  int mta_delv_index;
  int mta_top_index;
} MHCheckSideStruct;
typedef MHCheckSideStruct MHChSideS;
typedef MHCheckSideStruct *PMHChSideS;

typedef struct MHCheckHeaderStruct {
  PMHChFieldS fields;
  unsigned fields_num;
  PMHChEmailS EPSs[3];
} MHCheckHeaderStruct;
typedef MHCheckHeaderStruct MHChHeaderS;
typedef MHCheckHeaderStruct *PMHChHeaderS;

typedef struct MHCheckResultStruct {
  unsigned res_mask;
  PMHChMTAS mtas;
  unsigned mtas_num;
  PMHChSideS sides;
  unsigned sides_num;
  PMHChSLGroupS slgroups;
  unsigned slg_num;
  PMHChMTAS upest_SIP_mta; /* into mtas */
  MHChHeaderS header_info;
  MHChMTADRltnS MTA_EPS_Rltns[3];
  char SNetwork[256];
  unsigned q_stat[12];
  unsigned dns_pairs_stat;
} MHCheckResultStruct;
typedef MHCheckResultStruct MHChResS;
typedef MHCheckResultStruct *PMHChResS;

/* Callbacks: the caller flags MTAs it knows (records in internal order,
 * MTA 0 first); non-zero from the IgnoreIP callback ignores that IP. */
typedef MHChErrT (*MHCheck_Known_Callback)(void *ctx_ext, PMHChMTAS mtas, unsigned *known_flags,
                                           unsigned mtas_num);
typedef unsigned (*MHCheck_IgnoreIP_Callback)(void *ctx_ext, const char *ip);

/* Opaque handles of a side and an MX zone (the hops between two local
 * groups), for the verification queries. */
typedef struct MHCheckSidePrivateStruct MHCheckSidePrivateStruct;
typedef MHCheckSidePrivateStruct *PMHChSidePrS;
typedef struct MHCheckMXZoneStruct MHCheckMXZoneStruct;
typedef MHCheckMXZoneStruct *PMHChMXZoneS;

/* ---- contexts ---------------------------------------------------------- */

/* 1 for NULL, 5 for memory, 3 when the done set cannot be made; on
 * failure *ctx is NULL. */
QELSDK_API MHChErrT mhchecklib_create_context(PMHCheckS *ctx, void *ctx_ext);
/* Over a DNS context the caller keeps (it must outlive this context);
 * 1 for NULL ctx or dns_ctx; 3 without a free client slot. */
QELSDK_API MHChErrT mhchecklib_create_client_context(PMHCheckS *ctx, PMHChDNSCtxS dns_ctx,
                                                     void *ctx_ext);
QELSDK_API void mhchecklib_release_context(PMHCheckS ctx);
/* Back to intake; options and callbacks stay. */
QELSDK_API void mhchecklib_reset_context(PMHCheckS ctx);
/* Keeps the intake stacks, forgets every analysis. */
QELSDK_API void mhchecklib_reset_context_for_recheck(PMHCheckS ctx);

/* ---- options ----------------------------------------------------------- */

QELSDK_API void mhchecklib_set_ToolsToUse_mask(PMHCheckS ctx, unsigned mask);
QELSDK_API unsigned mhchecklib_get_ToolsToUse_mask(PMHCheckS ctx);
QELSDK_API void mhchecklib_set_ignore_breaks_mode(PMHCheckS ctx, unsigned on);
QELSDK_API unsigned mhchecklib_get_ignore_breaks_mode(PMHCheckS ctx);
QELSDK_API void mhchecklib_set_ext_rltn_mode(PMHCheckS ctx, unsigned on);
QELSDK_API unsigned mhchecklib_get_ext_rltn_mode(PMHCheckS ctx);
QELSDK_API void mhchecklib_set_no_dns_info_mode(PMHCheckS ctx, unsigned on);
QELSDK_API unsigned mhchecklib_get_no_dns_info_mode(PMHCheckS ctx);
/* 2 for eps_t outside 0 .. 2 or a mode above 7 (nothing stored). */
QELSDK_API MHChErrT mhchecklib_set_EPS_SIP_relation_check(PMHCheckS ctx, MHChEPST eps_t,
                                                          MHChEPSCheckS check);
QELSDK_API MHChEPSCheckS mhchecklib_get_EPS_SIP_relation_check(PMHCheckS ctx, MHChEPST eps_t);
QELSDK_API void mhchecklib_reset_options(PMHCheckS ctx);
QELSDK_API MHChErrT mhchecklib_set_options(PMHCheckS ctx, MHChOptS opts);
QELSDK_API MHChOptS mhchecklib_get_options(PMHCheckS ctx);
QELSDK_API void mhchecklib_set_Known_callback(PMHCheckS ctx, MHCheck_Known_Callback cb);
QELSDK_API void mhchecklib_set_IgnoreIP_callback(PMHCheckS ctx, MHCheck_IgnoreIP_Callback cb);

/* ---- intake ------------------------------------------------------------ */

/* One scanner token (`tokenVal` NUL-ended; `tokenLen` read for domain
 * tokens only). 1 for NULL ctx; 3 for a Received-part token before any
 * Received field; else 0, also for ignored or refused items. */
QELSDK_API MHChErrT mhchecklib_check_token(PMHCheckS ctx, int tokenTyp, const char *tokenVal,
                                           int tokenLen);
/* Envelope: 1 for NULL; 7 once a Received field was read; 2 for a refused
 * address or name. */
QELSDK_API MHChErrT mhchecklib_add_envelope_RCPTTO(PMHCheckS ctx, const char *RCPTTO);
QELSDK_API MHChErrT mhchecklib_set_envelope_MAILFROM(PMHCheckS ctx, const char *MAILFROM);
QELSDK_API MHChErrT mhchecklib_set_envelope_HELO(PMHCheckS ctx, const char *HELO);
QELSDK_API unsigned mhchecklib_is_stack_complete(PMHCheckS ctx);
QELSDK_API const char *mhchecklib_fieldTypeToStr(int fT);
/* 1 "http", 2 "webmailui", else 4. */
QELSDK_API int mhchecklib_protNameToEnum(const char *name);

/* ---- running ----------------------------------------------------------- */

/* Runs the steps of `check_level` not done yet. When it stops for DNS
 * data and both outputs are given, hands out the open questions (release
 * each with mhchecklib_release_query_data, then free() the array). */
QELSDK_API MHChErrT mhchecklib_check_stack(PMHCheckS ctx, MHChLevelT check_level,
                                           PMHChQS *queries, unsigned *q_num);
QELSDK_API unsigned mhchecklib_is_wait_for_dns_data(PMHCheckS ctx);
QELSDK_API PMHChDNSClientS mhchecklib_get_dns_client(PMHCheckS ctx);
QELSDK_API PMHChDNSCtxS mhchecklib_get_dns_ctx(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_q_stat(PMHCheckS ctx, MHChQLevelT level);
QELSDK_API unsigned mhchecklib_dns_pairs_num(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_check_ctx(PMHCheckS ctx);
/* Internal stack result bits (MHCheckStackProcessResultType). */
QELSDK_API unsigned mhchecklib_stack_res_mask(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_tools_used(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_tools_passed(PMHCheckS ctx);
/* Status of public MTA i; -1 when out of range. */
QELSDK_API int mhchecklib_mta_status(PMHCheckS ctx, int i);

/* ---- DNS conversation of the context ------------------------------------ */

QELSDK_API MHChErrT mhchecklib_add_dns(PMHCheckS ctx, const char *object, const char *rr,
                                       DNSRRT rrT);
QELSDK_API MHChErrT mhchecklib_add_spf_check_result(PMHCheckS ctx, const char *domain,
                                                    const char *IP, MHChSPFResT res);
QELSDK_API MHChErrT mhchecklib_get_awaited_queries(PMHCheckS ctx, PMHChQS *queries,
                                                   unsigned *q_num);
QELSDK_API MHChErrT mhchecklib_interrupt_awaited_query(PMHCheckS ctx, int qT, const void *qData);
QELSDK_API MHChErrT mhchecklib_interrupt_all_awaited_queries(PMHCheckS ctx);
/* 1 when already answered, 0 to wait, -1 on error or NULL. */
QELSDK_API int mhchecklib_resolve(PMHCheckS ctx, int qT, const void *qData);
/* -2 for NULL ctx; else as the DNS context's readers. */
QELSDK_API int mhchecklib_get_MTAD_rltn_result(PMHCheckS ctx, const MHChQData_MTAD *data,
                                               PMHChMTADRltnS res,
                                               PMHChMTADRltnSplitS split_res);
QELSDK_API int mhchecklib_get_DD_rltn_result(PMHCheckS ctx, const MHChQData_DD *data,
                                             PMHChDDRltnS res);
QELSDK_API int mhchecklib_get_IPD_rltn_result(PMHCheckS ctx, const MHChQData_IPD *data,
                                              PMHChIPDRltnS res);
QELSDK_API int mhchecklib_get_RRCtx_result(PMHCheckS ctx, const MHChQData_RRCtx *data,
                                           PMHChQResData_RRCtx res);
QELSDK_API int mhchecklib_get_spf_check_result(PMHCheckS ctx, const char *domain, const char *IP,
                                               MHChSPFResT *res);
QELSDK_API int mhchecklib_get_dns(PMHCheckS ctx, const char *object, DNSRRT rrT,
                                  PMHCheckArrayS *rrs);
QELSDK_API MHChErrT mhchecklib_add_MTAD_rltn_result(PMHCheckS ctx, MHChQRes_MTAD res);
QELSDK_API MHChErrT mhchecklib_add_DD_rltn_result(PMHCheckS ctx, MHChQRes_DD res);
QELSDK_API MHChErrT mhchecklib_add_IPD_rltn_result(PMHCheckS ctx, MHChQRes_IPD res);

/* ---- results ----------------------------------------------------------- */

QELSDK_API unsigned mhchecklib_res_mask(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_is_ambiguous_stack(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_is_stack_verified(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_is_side_verified(PMHChSidePrS side);
QELSDK_API unsigned mhchecklib_is_MX_zone_verified(PMHCheckS ctx, PMHChMXZoneS zone);
/* The side with internal index i, the MX zone with internal index i. */
QELSDK_API PMHChSidePrS mhchecklib_side_private(PMHCheckS ctx, int i);
QELSDK_API PMHChMXZoneS mhchecklib_mx_zone_private(PMHCheckS ctx, int i);
/* 1 for NULL; 2 without sides or for inconsistent sides; 5 for memory.
 * Release with mhchecklib_release_result. */
QELSDK_API MHChErrT mhchecklib_get_result(PMHCheckS ctx, PMHChResS res);
QELSDK_API MHChErrT mhchecklib_release_result(PMHChResS res);
QELSDK_API MHChErrT mhchecklib_get_header_info(PMHCheckS ctx, PMHChHeaderS res);
/* Public record of MTA `mta` (a pointer from the context's stack). */
QELSDK_API MHChErrT mhchecklib_fill_public_MTA_struct(PMHCheckS ctx, PMHChMTAPrS mta,
                                                      PMHChMTAS pub);
QELSDK_API unsigned mhchecklib_mtas_num(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_sides_num(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_fields_num(PMHCheckS ctx);
QELSDK_API unsigned mhchecklib_slg_num(PMHCheckS ctx);
QELSDK_API PMHChMTAS mhchecklib_mta_info(PMHCheckS ctx, int i, PMHChMTAS res);
QELSDK_API PMHChMTAS mhchecklib_smta(PMHCheckS ctx, PMHChMTAS res);
QELSDK_API int mhchecklib_field_type(PMHCheckS ctx, int i);
QELSDK_API PMHChFieldS mhchecklib_field_info(PMHCheckS ctx, int i, PMHChFieldS res);
QELSDK_API int mhchecklib_field_mta_index(PMHCheckS ctx, int i);
QELSDK_API int mhchecklib_side_mta_bot_index(PMHCheckS ctx, int s);
QELSDK_API int mhchecklib_side_mta_delv_index(PMHCheckS ctx, int s);
QELSDK_API int mhchecklib_side_mta_top_index(PMHCheckS ctx, int s);
QELSDK_API int mhchecklib_side_slg_index(PMHCheckS ctx, int s);
QELSDK_API unsigned mhchecklib_side_emails_num(PMHCheckS ctx, int s);
QELSDK_API int mhchecklib_side_email_type(PMHCheckS ctx, int s, int k);
QELSDK_API PMHChEmailS mhchecklib_side_email(PMHCheckS ctx, int s, int k);
QELSDK_API MHChMTADRltnS mhchecklib_side_email_rltns(PMHCheckS ctx, int s, int k);
QELSDK_API unsigned mhchecklib_side_email_is_verified(PMHCheckS ctx, int s, int k);
QELSDK_API PMHChSLGroupS mhchecklib_slg_info(PMHCheckS ctx, int g, PMHChSLGroupS res);
QELSDK_API int mhchecklib_slg_smta_index(PMHCheckS ctx, int g);
QELSDK_API int mhchecklib_slg_side_top_index(PMHCheckS ctx, int g);
QELSDK_API int mhchecklib_slg_side_bot_index(PMHCheckS ctx, int g);
QELSDK_API PMHChEmailS mhchecklib_EPS(PMHCheckS ctx, int e);
QELSDK_API unsigned mhchecklib_EPS_is_verified(PMHCheckS ctx, int e);
QELSDK_API MHChMTADRltnS mhchecklib_MTA_EPS_Rltns(PMHCheckS ctx, int e);
QELSDK_API const char *mhchecklib_SNetwork(PMHCheckS ctx);
/* Possible e-mails of the topmost hop with an IP; `*spemails` is the
 * caller's to free(). */
QELSDK_API MHChErrT mhchecklib_top_IP_possible_emails(PMHCheckS ctx, const char **topIP,
                                                      PMHChSPEmailS *spemails,
                                                      unsigned *spemails_num);

#ifdef __cplusplus
}
#endif

#endif /* MHCHECKLIB_STACK_H */
