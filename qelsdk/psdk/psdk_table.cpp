// Fixed layout of the pattern table: part kinds, row ranges and the
// numbering of hit types. The table's contents come from the generated
// source of the table file.
#include "psdk_table_internal.h"

// Hit-type bases: BODY, SUBJECT and FROM have blocks of their own; every
// other kind shares one block numbered straight across the kinds in table
// order (rows 1632..1720 give types 0x3001..0x3059).
const psdk_kind psdk_kinds[PSDK_KIND_COUNT] = {
    {"BODY", 1, 1101, 0x485A + 1, 1101},
    {"SUBJECT", 1102, 422, 0x845A + 1, 422},
    {"FROM", 1524, 108, 0x545A + 1, 108},
    {"XMIMEOLE", 1632, 1, 0x3001, 1},
    {"XMAILER", 1633, 14, 0x3002, 14},
    {"MIMECNTYPE", 1647, 2, 0x3010, 2},
    {"TO", 1649, 6, 0x3012, 6},
    {"XMSHASATTACH", 1655, 1, 0x3018, 1},
    {"MIMECNDISPFN", 1656, 36, 0x3019, 36},
    {"MIMECNNAME", 1692, 3, 0x303D, 3},
    {"DATE", 1695, 2, 0x3040, 2},
    {"MIMECNDISP", 1697, 2, 0x3042, 2},
    {"CC", 1699, 2, 0x3044, 2},
    {"REPLYTO", 1701, 2, 0x3046, 2},
    {"MIMECNTRENC", 1703, 2, 0x3048, 2},
    {"XMSMAILPR", 1705, 1, 0x304A, 1},
    {"USERAGENT", 1706, 2, 0x304B, 2},
    {"XORIGIP", 1708, 1, 0x304D, 1},
    {"PRECEDENCE", 1709, 1, 0x304E, 1},
    {"LISTPOST", 1710, 1, 0x304F, 1},
    {"LISTHELP", 1711, 2, 0x3050, 2},
    {"LISTSUBSCR", 1713, 1, 0x3052, 1},
    {"XMAILMANVER", 1714, 1, 0x3053, 1},
    {"XINFO", 1715, 1, 0x3054, 1},
    {"DELIVEREDTO", 1716, 1, 0x3055, 1},
    {"XSENDER", 1717, 1, 0x3056, 1},
    {"XHABEASSWE3", 1718, 1, 0x3057, 1},
    {"CNCLASS", 1719, 1, 0x3058, 1},
    // Row 1721 is the second SENDER row; it has no type.
    {"SENDER", 1720, 2, 0x3059, 1},
};

int psdk_row_kind(int row) {
  if (row < 1 || row > PSDK_REGEX_COUNT) return -1;
  for (int k = 0; k < PSDK_KIND_COUNT; ++k) {
    const psdk_kind &kind = psdk_kinds[k];
    if (row < kind.first_row + kind.row_count) return k;
  }
  return -1;
}

int psdk_row_hit_type(int row) {
  int k = psdk_row_kind(row);
  if (k < 0) return -1;
  const psdk_kind &kind = psdk_kinds[k];
  if (row - kind.first_row >= kind.typed_rows) return -1;
  return kind.first_type + (row - kind.first_row);
}

int psdk_hit_type_row(int type) {
  for (const psdk_kind &kind : psdk_kinds) {
    if (type >= kind.first_type && type < kind.first_type + kind.typed_rows)
      return kind.first_row + (type - kind.first_type);
  }
  return -1;
}

int psdk_keyword_bits_of(const psdk_table *table, int token, const psdk_bit_pair **pairs) {
  int n = token - PSDK_KEYWORD_TOKEN_BASE;
  if (table == nullptr || n < 0 || n >= PSDK_KEYWORD_COUNT) return 0;
  const psdk_keyword_bits &b = table->bits[n];
  if (pairs != nullptr) *pairs = table->pairs + b.first;
  return b.count;
}
