#!/usr/bin/env python3
"""Rewrites the matching loop of the message lexer that flex generated
(qelsdk/src/qelsdk_lexer.l with -Cf) so that the automaton's steps do no
back-up bookkeeping.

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

It also gives the rules that only hand out a word one case of the action
switch: the cases whose whole action is WORD(token), and those whose
action is { yyless(yyleng - 1); WORD(token); }, become one case each with
all their rule numbers as labels, which reads the token from a table
indexed by the rule number (yy_word_tok). The switch's indirect jump then
goes to the same place for all of them and is guessed right wherever one
word follows another of a different rule (a number after a domain, a sum
of money after a time), where before each rule had its own target.

usage: patch_qel_lexer.py IN.cpp OUT.cpp
"""
import re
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


# A rule's case in the action switch, from its label to its YY_BREAK; group
# 1 the rule number, group 2 the action.
CASE = re.compile(r"^case (\d+):\n(?:/\* rule \d+ can match eol \*/\n)?YY_RULE_SETUP\n(.*?)\n\tYY_BREAK\n",
                  re.S | re.M)
# The word actions that share a case: the form and the shared case's action,
# which reads the token from the table.
WORD_FORMS = (
    (re.compile(r"WORD\((THE\w+)\);"), "WORD(yy_word_tok[yy_act]);"),
    (re.compile(r"\{ yyless\(yyleng - 1\); WORD\((THE\w+)\); \}"),
     "{ yyless(yyleng - 1); WORD(yy_word_tok[yy_act]); }"),
)
# The table goes before the scanner function (at file scope, after the
# token names); the shared cases go where the first word rule's case was.
DECL = "YY_DECL\n{\n"
SHARED = "\t/* @@shared word cases@@ */\n"


def word_actions(text):
    """Joins the word rules' cases into one per form and puts their table in
    front of the scanner function."""
    tokens = {}
    rules = [[] for _ in WORD_FORMS]

    def take(m):
        rule, action = int(m.group(1)), m.group(2)
        for i, (form, _) in enumerate(WORD_FORMS):
            f = form.fullmatch(action)
            if f is not None:
                tokens[rule] = f.group(1)
                rules[i].append(rule)
                return SHARED if len(tokens) == 1 else ""
        return m.group(0)

    text = CASE.sub(take, text)
    if not rules[0] or text.count(SHARED) != 1 or text.count(DECL) != 1:
        raise ValueError("the flex scanner's word actions are not the expected ones")
    cases = []
    for (_, action), numbers in zip(WORD_FORMS, rules):
        if numbers:
            cases.append("".join("case %d:\n" % n for n in numbers) + "YY_RULE_SETUP\n" + action +
                         "\n\tYY_BREAK\n")
    text = text.replace(SHARED, "".join(cases))
    top = max(tokens)
    table = ["/* The token of each rule whose action only hands out a word, by rule",
             " * number (see scripts/patch_qel_lexer.py); 0 for the other rules. */",
             "static const int yy_word_tok[%d] = {" % (top + 1)]
    table += ["\t%s," % tokens.get(rule, "0") for rule in range(top + 1)]
    table += ["\t};", ""]
    return text.replace(DECL, "\n".join(table) + DECL)


def patch(text):
    for old, new in ((LOOP, LOOP_STEPS_ONLY), (BACKUP, BACKUP_REPLAY)):
        if text.count(old) != 1:
            raise ValueError("the flex scanner's matching loop is not the expected one")
        text = text.replace(old, new)
    return word_actions(text)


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
