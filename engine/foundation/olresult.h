/* Result codes of the public interface, shared by every floor of the engine.
 * A leaf header: plain C, includes nothing, so the lowest floor can use it
 * and the public header "orlinde.h" re-exports it. */
#ifndef ORLINDE_ENGINE_FOUNDATION_OLRESULT_H_
#define ORLINDE_ENGINE_FOUNDATION_OLRESULT_H_

#define ORLINDE_RC_OK 0
#define ORLINDE_RC_RELOAD_FAILED 1         /* reload-rules failed */
#define ORLINDE_RC_DOWNLOAD_ABORTED (-2)   /* progress callback aborted */
#define ORLINDE_RC_INVALID_ARGUMENT 1001
#define ORLINDE_RC_INVALID_OPTION_KEY 1002
#define ORLINDE_RC_INVALID_OPTION_VALUE 1003
#define ORLINDE_RC_BUFFER_TOO_SMALL 1004
#define ORLINDE_RC_NO_MEMORY 1005
#define ORLINDE_RC_INVALID_CONFIG_DIR 1008
#define ORLINDE_RC_NO_RULES 1009
#define ORLINDE_RC_NO_NETWORK_CLIENT 10011
#define ORLINDE_RC_NETWORK_ERROR 10016
#define ORLINDE_RC_RULES_INCOMPLETE 10017
#define ORLINDE_RC_RULES_UP_TO_DATE 10018
#define ORLINDE_RC_NO_ENGINE_UPDATE 10019

#endif  /* ORLINDE_ENGINE_FOUNDATION_OLRESULT_H_ */
