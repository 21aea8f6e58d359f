// OLEngine: settings that initialise derives once from the options (the
// defer-count width, the rule-update interval, the network-check flag, the
// home languages) and the DKIM public-key file it reads.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// homeLanguagesFrom compares an entry with both columns, so either form is accepted, but it hands
// on the two-letter form alone.
struct LanguageCodes {
  const char* three;  // ISO 639-2
  const char* two;    // ISO 639-1
};

// Languages whose ISO 639-2 bibliographic and terminology codes agree (and
// Chinese), with their two-letter codes.
constexpr LanguageCodes kLanguageCodes[] = {
    {"aar", "aa"}, {"abk", "ab"}, {"afr", "af"}, {"aka", "ak"}, {"amh", "am"}, {"ara", "ar"},
    {"arg", "an"}, {"asm", "as"}, {"ava", "av"}, {"ave", "ae"}, {"aym", "ay"}, {"aze", "az"},
    {"bak", "ba"}, {"bam", "bm"}, {"bel", "be"}, {"ben", "bn"}, {"bih", "bh"}, {"bis", "bi"},
    {"bos", "bs"}, {"bre", "br"}, {"bul", "bg"}, {"cat", "ca"}, {"cha", "ch"}, {"che", "ce"},
    {"chu", "cu"}, {"chv", "cv"}, {"cor", "kw"}, {"cos", "co"}, {"cre", "cr"}, {"dan", "da"},
    {"div", "dv"}, {"dzo", "dz"}, {"eng", "en"}, {"epo", "eo"}, {"est", "et"}, {"ewe", "ee"},
    {"fao", "fo"}, {"fij", "fj"}, {"fin", "fi"}, {"fry", "fy"}, {"ful", "ff"}, {"gla", "gd"},
    {"gle", "ga"}, {"glg", "gl"}, {"glv", "gv"}, {"grn", "gn"}, {"guj", "gu"}, {"hat", "ht"},
    {"hau", "ha"}, {"heb", "he"}, {"her", "hz"}, {"hin", "hi"}, {"hmo", "ho"}, {"hrv", "hr"},
    {"hun", "hu"}, {"ibo", "ig"}, {"ido", "io"}, {"iii", "ii"}, {"iku", "iu"}, {"ile", "ie"},
    {"ina", "ia"}, {"ind", "id"}, {"ipk", "ik"}, {"ita", "it"}, {"jav", "jv"}, {"jpn", "ja"},
    {"kal", "kl"}, {"kan", "kn"}, {"kas", "ks"}, {"kau", "kr"}, {"kaz", "kk"}, {"khm", "km"},
    {"kik", "ki"}, {"kin", "rw"}, {"kir", "ky"}, {"kom", "kv"}, {"kon", "kg"}, {"kor", "ko"},
    {"kua", "kj"}, {"kur", "ku"}, {"lao", "lo"}, {"lat", "la"}, {"lav", "lv"}, {"lim", "li"},
    {"lin", "ln"}, {"lit", "lt"}, {"ltz", "lb"}, {"lub", "lu"}, {"lug", "lg"}, {"mah", "mh"},
    {"mal", "ml"}, {"mar", "mr"}, {"mlg", "mg"}, {"mlt", "mt"}, {"mon", "mn"}, {"nau", "na"},
    {"nav", "nv"}, {"nbl", "nr"}, {"nde", "nd"}, {"ndo", "ng"}, {"nep", "ne"}, {"nno", "nn"},
    {"nob", "nb"}, {"nor", "no"}, {"nya", "ny"}, {"oci", "oc"}, {"oji", "oj"}, {"ori", "or"},
    {"orm", "om"}, {"oss", "os"}, {"pan", "pa"}, {"pli", "pi"}, {"pol", "pl"}, {"por", "pt"},
    {"pus", "ps"}, {"que", "qu"}, {"roh", "rm"}, {"run", "rn"}, {"rus", "ru"}, {"sag", "sg"},
    {"san", "sa"}, {"sin", "si"}, {"slv", "sl"}, {"sme", "se"}, {"smo", "sm"}, {"sna", "sn"},
    {"snd", "sd"}, {"som", "so"}, {"sot", "st"}, {"spa", "es"}, {"srd", "sc"}, {"srp", "sr"},
    {"ssw", "ss"}, {"sun", "su"}, {"swa", "sw"}, {"swe", "sv"}, {"tah", "ty"}, {"tam", "ta"},
    {"tat", "tt"}, {"tel", "te"}, {"tgk", "tg"}, {"tgl", "tl"}, {"tha", "th"}, {"tir", "ti"},
    {"ton", "to"}, {"tsn", "tn"}, {"tso", "ts"}, {"tuk", "tk"}, {"tur", "tr"}, {"twi", "tw"},
    {"uig", "ug"}, {"ukr", "uk"}, {"urd", "ur"}, {"uzb", "uz"}, {"ven", "ve"}, {"vie", "vi"},
    {"vol", "vo"}, {"wln", "wa"}, {"wol", "wo"}, {"xho", "xh"}, {"yid", "yi"}, {"yor", "yo"},
    {"zha", "za"}, {"zho", "zh"}, {"zul", "zu"},
};
// The count is fixed here so that a row dropped or added by accident stops the build; change the
// number together with the table.
static_assert(sizeof kLanguageCodes / sizeof kLanguageCodes[0] == 165, "language table");

// The language every home-language list ends with.
constexpr const char* kAlwaysHomeLanguage = "la";

// Largest DKIM public-key file read, in bytes; a longer file is refused.
constexpr size_t kMaxDkimKeyFile = 16 * 1024 * 1024;

}  // namespace

// Turns the entries into two-letter codes, in their order and with repeats kept. One unknown entry
// voids the whole result, so the caller gets a complete list or an empty one: {"ENG", " fi "}
// gives {"en", "fi", "la"}, while {"eng", "xx"} gives {}.
std::vector<std::string> OLEngine::homeLanguagesFrom(const std::vector<std::string>& entries,
                                                     OLLog& log) {
  std::vector<std::string> out;
  bool invalid = false;
  for (std::string entry : entries) {
    OLUtils::trim(entry);
    OLUtils::lowerstring(entry);
    // A blank entry is skipped without making the list invalid. {""} still yields {"la"}, because
    // the test after the loop looks at entries and not at out.
    if (entry.empty()) continue;
    const LanguageCodes* row = nullptr;
    for (const LanguageCodes& r : kLanguageCodes) {
      if (entry == r.three || entry == r.two) {
        row = &r;
        break;
      }
    }
    // The loop goes on after an unknown entry, so each one is logged before the list is dropped.
    if (row == nullptr) {
      log.log(kLogDebug, "Invalid Entry for home_language_list\n");
      invalid = true;
      continue;
    }
    out.push_back(entry.size() == 2 ? entry : std::string(row->two));
  }
  if (invalid) {
    out.clear();
  } else if (!entries.empty()) {
    out.push_back(kAlwaysHomeLanguage);
  }
  return out;
}

// The whole file is read before the first record is stored, so a return of false leaves keys as it
// was. Entries already in keys are not cleared, and a repeated key takes the value of the later
// line.
bool OLEngine::readDkimPublicKeys(const std::string& path, std::map<std::string, std::string>& keys,
                                  OLLog& log) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    log.log(kLogSevere, "Dkim PublicKey file %s not found\n", path.c_str());
    return false;
  }
  std::string text;
  char buf[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before appending, so text cannot grow beyond the limit; a file of exactly 16 MiB is
    // still accepted.
    if (text.size() + n > kMaxDkimKeyFile) {
      ok = false;
      break;
    }
    text.append(buf, n);
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before fclose.
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  if (!ok || text.empty()) return false;
  // Only lines ending in a line feed are read.
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t blank = line.find(' ');
    // The first space separates key and value: "a b c" becomes key "a" with value "b c". A line
    // without a space serves as both.
    if (blank == std::string::npos) {
      keys[line] = line;
    } else {
      keys[line.substr(0, blank)] = line.substr(blank + 1);
    }
  }
  return true;
}

// The shared option lock is held to the end, the read of the key file included, so that all values
// derived here come from one state of the settings.
void OLEngine::deriveStartupSettings() {
  OLThreadSafe::SharedGuard hold(optionLock);
  if (settings.enable_email_defer) {
    const int32_t max = settings.email_defer_max_count;
    // The width is the number of bits that can hold a count up to max, and the mask has those bits
    // set: a max of 5 gives 3 and 7. Outside 2 to 7 both fields keep their earlier values.
    if (max >= 2 && max <= 3) {
      deferWidth = 2;
      deferMask = 3;
    } else if (max >= 4 && max <= 7) {
      deferWidth = 3;
      deferMask = 7;
    }
  }
  // A positive debug interval wins; 0 or a negative number, such as the initial -1, selects
  // ruleupdate.
  ruleUpdateInterval =
      settings.dbg_ruleupdate > 0 ? settings.dbg_ruleupdate : settings.ruleupdate;
  std::string netcheck = settings.netcheck;
  OLUtils::trim(netcheck);
  OLUtils::lowerstring(netcheck);
  // Text other than these three words leaves netCheck as it was.
  if (netcheck == "yes") {
    netCheck = 1;
  } else if (netcheck == "no" || netcheck == "auto") {
    netCheck = 0;
  }
  homeLanguages = homeLanguagesFrom(settings.home_language_list.items, log);
  // Cleared first because readDkimPublicKeys only adds. With no file configured, or one that
  // cannot be read, the map ends up empty instead of keeping keys from an earlier run.
  dkimPublicKeys.clear();
  if (!settings.dkim_public_keys.empty()) {
    readDkimPublicKeys(settings.dkim_public_keys, dkimPublicKeys, log);
  }
}

}  // namespace Orlinde
