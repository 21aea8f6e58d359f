/*
 * Process-wide signal helpers of the statistics-merge program: a directory
 * watch that wakes the waiting thread when files are created or modified in
 * the directory, and one termination callback run on SIGINT and SIGTERM.
 *
 * These install signal handlers for the whole process, so they belong to the
 * program and are not part of the library. A process has one watch and one
 * termination callback at a time. The handlers only set a flag or call the
 * registered callback, which must itself be async-signal-safe.
 */
#ifndef QELSDK_WATCHDIR_H
#define QELSDK_WATCHDIR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens dir read-only, asks the kernel for persistent notifications of file
 * creation and modification (delivered as SIGIO) and installs the SIGIO
 * handler. Returns the watch descriptor, or -1 when dir cannot be opened or
 * watched. */
int watchdir_open(const char *dir);
/* Returns at once (clearing the flag) when a notification came since the
 * last wait; otherwise sleeps until any signal arrives (a notification, a
 * termination signal or an alarm). A notification between the test and the
 * sleep is never lost. Returns 1 when woken by a notification, else 0. */
int watchdir_wait(int fd);
/* Stops the notifications and closes the descriptor; -1 is ignored. */
void watchdir_close(int fd);

typedef void (*TERMINATION_HANDLER)(void *data);
/* Registers handler(data) and installs the SIGINT and SIGTERM handler that
 * calls it. Returns 0, or -1 when a handler cannot be installed. */
int set_termination_handler(TERMINATION_HANDLER handler, void *data);
/* Forgets the callback; the signals stay caught and do nothing. */
void clear_termination_handler(void);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_WATCHDIR_H */
