#!/usr/bin/env python3
"""Rewrites the matching loop of the message lexer that flex generated
(qelsdk/src/qelsdk_lexer.l with -Cf) so that the automaton's steps do no
back-up bookkeeping, lets a refill that suspends the lexer return at once
(see LAST_MATCH below), copies no kept text onto itself (MOVE) and, after a
refill, replays the kept text without recording accepting states
(CONTINUE).

flex's loop records the last accepting state and position after every step
into an accepting state, for the rare match that ends in a state that
accepts nothing and must back up. Most of the message lexer's states accept
(words, blanks, punctuation), so that is two stores and a table load on
nearly every byte. After the rewrite the loop only steps; a match that must
back up replays its text once with the skeleton's own replay
(yy_get_previous_state, which walks yytext_ptr..yy_c_buf_p from the start
state and records the last accepting state as the loop did), and then backs
up as before. The replay sees exactly the text and start state the loop saw:
the match set-up has just set yytext_ptr and yy_c_buf_p to the match's start
and end, and nothing changes the start condition or the beginning-of-line
flag between the last refill (after which the skeleton replays anyway) and
the back-up. The tables, the states and every match stay flex's.

usage: patch_qel_lexer.py IN.cpp OUT.cpp
"""
import sys

# The bookkeeping in the matching loop (flex 2.6, -Cf).
LOOP = """\
\t\tyy_current_state = yyg->yy_start;
\t\tyy_current_state += YY_AT_BOL();
yy_match:
\t\twhile ( (yy_current_state = yy_nxt[yy_current_state][ YY_SC_TO_UI(*yy_cp) ]) > 0 )
\t\t\t{
\t\t\tif ( yy_accept[yy_current_state] )
\t\t\t\t{
\t\t\t\tyyg->yy_last_accepting_state = yy_current_state;
\t\t\t\tyyg->yy_last_accepting_cpos = yy_cp;
\t\t\t\t}

\t\t\t++yy_cp;
\t\t\t}
"""
# Steps only, two to a turn of the loop, the state held at the width of a
# pointer so that it indexes the table as it is loaded. The start state's
# beginning-of-line flag comes from the buffer the call scans (yy_cur_buf,
# declared at the top of the .l file's rules section) instead of through
# the buffer stack.
LOOP_STEPS_ONLY = """\
\t\tyy_current_state = yyg->yy_start;
\t\tyy_current_state += yy_cur_buf->yy_at_bol;
yy_match:
\t\t{
\t\tptrdiff_t yy_step = yy_current_state;
\t\tfor ( ; ; )
\t\t\t{
\t\t\tif ( (yy_step = yy_nxt[yy_step][ YY_SC_TO_UI(*yy_cp) ]) <= 0 )
\t\t\t\tbreak;
\t\t\t++yy_cp;
\t\t\tif ( (yy_step = yy_nxt[yy_step][ YY_SC_TO_UI(*yy_cp) ]) <= 0 )
\t\t\t\tbreak;
\t\t\t++yy_cp;
\t\t\t}
\t\tyy_current_state = (yy_state_type) yy_step;
\t\t}
"""

# The back-up, which read what the loop recorded.
BACKUP = """\
\t\t\tcase 0: /* must back up */
\t\t\t/* undo the effects of YY_DO_BEFORE_ACTION */
\t\t\t*yy_cp = yyg->yy_hold_char;
\t\t\tyy_cp = yyg->yy_last_accepting_cpos + 1;
"""
BACKUP_REPLAY = """\
\t\t\tcase 0: /* must back up */
\t\t\t/* undo the effects of YY_DO_BEFORE_ACTION */
\t\t\t*yy_cp = yyg->yy_hold_char;
\t\t\t/* The loop keeps no record of accepting states: replay the match
\t\t\t * (yytext_ptr..yy_c_buf_p) to find its last one. */
\t\t\t(void) yy_get_previous_state( yyscanner );
\t\t\tyy_cp = yyg->yy_last_accepting_cpos + 1;
"""

# The refill that found no text at a pending lexeme (the host has not fed
# the next piece yet) and suspended the lexer: flex would replay the kept
# characters to find the rule they match and run its action, whose
# YY_USER_ACTION only undoes the match and returns (QEL_SUSPEND_RETURN in
# the .l file). That is done at once, which spares a replay, a dispatch
# through the action switch and, where the text must back up, a second
# replay on every piece of a message that ends inside a lexeme. yytext is
# already the buffer start; the length is that of the kept characters.
LAST_MATCH = """\
\t\t\tcase EOB_ACT_LAST_MATCH:
\t\t\t\tyyg->yy_c_buf_p =
\t\t\t\t&YY_CURRENT_BUFFER_LVALUE->yy_ch_buf[yyg->yy_n_chars];
"""
LAST_MATCH_SUSPEND = """\
\t\t\tcase EOB_ACT_LAST_MATCH:
\t\t\t\tif ( LB.rare & QELSDK_LB_SUSPEND )
\t\t\t\t\t{
\t\t\t\t\tyyleng = yyg->yy_n_chars;
\t\t\t\t\tQEL_SUSPEND_RETURN();
\t\t\t\t\t}
\t\t\t\tyyg->yy_c_buf_p =
\t\t\t\t&YY_CURRENT_BUFFER_LVALUE->yy_ch_buf[yyg->yy_n_chars];
"""

# The refill moves the pending lexeme's characters to the buffer start. A
# lexeme that resumes after a suspension is there already (the suspension
# left it at the start): then nothing is copied onto itself.
MOVE = """\
\tfor ( i = 0; i < number_to_move; ++i )
\t\t*(dest++) = *(source++);
"""
MOVE_UNLESS_IN_PLACE = """\
\tif ( source != dest )
\t\tfor ( i = 0; i < number_to_move; ++i )
\t\t\t*(dest++) = *(source++);
"""

# After a refill the match goes on from the state its kept characters lead
# to. flex's replay (yy_get_previous_state) also records the last accepting
# state on the way, which nothing reads here: the matching loop keeps no
# such record, and a match that must back up replays its whole text again
# (BACKUP_REPLAY). So this replay only steps (a NUL in the text through
# yy_NUL_trans, as flex's does).
CONTINUE = """\
\t\t\tcase EOB_ACT_CONTINUE_SCAN:
\t\t\t\tyyg->yy_c_buf_p =
\t\t\t\t\tyyg->yytext_ptr + yy_amount_of_matched_text;

\t\t\t\tyy_current_state = yy_get_previous_state( yyscanner );
"""
CONTINUE_STEPS_ONLY = """\
\t\t\tcase EOB_ACT_CONTINUE_SCAN:
\t\t\t\tyyg->yy_c_buf_p =
\t\t\t\t\tyyg->yytext_ptr + yy_amount_of_matched_text;

\t\t\t\tyy_current_state = yyg->yy_start;
\t\t\t\tyy_current_state += YY_AT_BOL();
\t\t\t\tfor ( yy_cp = yyg->yytext_ptr + YY_MORE_ADJ; yy_cp < yyg->yy_c_buf_p; ++yy_cp )
\t\t\t\t\tyy_current_state = *yy_cp ?
\t\t\t\t\t\tyy_nxt[yy_current_state][YY_SC_TO_UI(*yy_cp)] :
\t\t\t\t\t\tyy_NUL_trans[yy_current_state];
"""


def patch(text):
    for old, new in ((LOOP, LOOP_STEPS_ONLY), (BACKUP, BACKUP_REPLAY),
                     (LAST_MATCH, LAST_MATCH_SUSPEND), (MOVE, MOVE_UNLESS_IN_PLACE),
                     (CONTINUE, CONTINUE_STEPS_ONLY)):
        if text.count(old) != 1:
            raise ValueError("the flex scanner's matching loop is not the expected one")
        text = text.replace(old, new)
    return text


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src, dst = sys.argv[1], sys.argv[2]
    with open(src, encoding="latin-1") as f:
        text = f.read()
    try:
        text = patch(text)
    except ValueError as e:
        print("patch_qel_lexer: %s: %s" % (src, e), file=sys.stderr)
        return 1
    with open(dst, "w", encoding="latin-1") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
