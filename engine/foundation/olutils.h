// OLUtils: the engine's toolbox of static helpers for text, numbers, lists,
// files, marker files, time, network addresses, URLs, RFC 822 dates,
// probability arithmetic, MD5 digests and the one-byte rule-text scramble.
//
// Every operation is static and stateless apart from the file system and the
// clock, so all are safe for concurrent use (the in-place text operations
// change only their argument). Texts are byte strings; case conversion and
// white-space tests use the C library's character classes of the current
// locale. Numbers in engine texts are parsed and printed with "." as the
// decimal point whatever the process locale (ascii_strtod, ascii_formatd).
//
// Nothing throws: operations that return a boolean or a count report an
// allocation failure as failure (false, 0, -1); operations that return a text
// return the empty text, and list/map builders leave their output empty.
#ifndef ORLINDE_ENGINE_OLUTILS_H_
#define ORLINDE_ENGINE_OLUTILS_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Orlinde {

class OLLog;
class OLPcre;

class OLUtils {
 public:
  // The object only keeps the log by reference; no operation needs it.
  explicit OLUtils(OLLog& log) : log_(log) {}
  ~OLUtils() {}

  OLUtils(const OLUtils&) = delete;
  OLUtils& operator=(const OLUtils&) = delete;

  // The byte every scrambled data file and database key is XORed with.
  // Fixed for the system: never change it, or existing files become
  // unreadable.
  static constexpr unsigned char kScrambleMask = 0xA5;

  // ---------------------------------------------------------------------
  // Text in place
  // ---------------------------------------------------------------------

  // Removes leading and trailing blanks, tabs, CRs and LFs. Returns true.
  static bool trim(std::string& text);
  // Removes every blank and tab anywhere in the text.
  static void stripString(std::string& text);
  // Maps every byte through toupper / tolower of the current locale.
  static void upperstring(std::string& text);
  static void lowerstring(std::string& text);
  // Decodes "&lt;", "&gt;", "&quot;", "&nbsp;" (to a blank), "&amp;" and
  // numeric references "&#NNN;" / "&#xHH;" with values 0..255 to one byte.
  // Other or malformed entities stay as they are. Decoded text is never
  // decoded again ("&amp;lt;" gives "&lt;").
  static void htmlDecode(std::string& text);
  // Replaces "%HH" (two hexadecimal digits, value not 0) by that byte. "%00",
  // a "%" without two hexadecimal digits after it, and "+" stay as they are.
  static void urlDecode(std::string& text);

  // ---------------------------------------------------------------------
  // Text to text
  // ---------------------------------------------------------------------

  // A copy with a backslash before every backslash and every comma.
  static std::string escapeString(const std::string& text);
  // Decimal text, "-" for negatives.
  static std::string itoa(long long value);
  // Exactly two lower-case hexadecimal digits, high nibble first.
  static std::string itohex(unsigned char byte);
  // "/".
  static std::string dir_separator();

  // ---------------------------------------------------------------------
  // Tests
  // ---------------------------------------------------------------------

  // True when `suffix` is not longer than `text` and equals its tail; an
  // empty suffix is always true.
  static bool endswith(const std::string& text, const std::string& suffix);
  // First case-insensitive occurrence of `needle` in `haystack`, or null
  // (also when either is null). An empty needle matches at the start.
  static const char* olstrcasestr(const char* haystack, const char* needle);
  // True when every byte is white space (isspace); true for "".
  static bool isAllWhiteSpace(const std::string& text);

  // ---------------------------------------------------------------------
  // Lists
  // ---------------------------------------------------------------------

  // Appends the elements to `out` (not cleared) with `separator` between
  // neighbours.
  static void join(std::string& out, const std::vector<std::string>& list,
                   const std::string& separator);
  // Clears `out` and splits `text` at every byte found in `separators`.
  // With keepSeparator each piece keeps its terminating separator. With
  // trimAndDropEmpty every piece but the last is trimmed and dropped when
  // empty; the rest after the last separator is always appended as it is
  // (so "" gives one empty element).
  static void split(std::vector<std::string>& out, const std::string& text,
                    const std::string& separators, bool keepSeparator,
                    bool trimAndDropEmpty);
  // Splits `text` at the bytes of `characters` other than `escape`. The
  // escape byte (NUL for none; callers list it first) makes the next byte
  // literal and is dropped; with escapeOnlyBeforeSeparators it does so only
  // before a separator and is ordinary text elsewhere. `out` ends holding
  // exactly the pieces (its existing strings are reused). Returns false, with
  // `out` empty, when the escape byte occurs among `characters` after the
  // first one; else true.
  static bool smartSplit(std::vector<std::string>& out, const std::string& text,
                         const std::string& characters, char escape,
                         bool escapeOnlyBeforeSeparators);
  // Adds the header-word features of `text` to `words`: the trimmed text is
  // split with the regular expression `separatorPattern`; pieces of 3 to 12
  // bytes are inserted as prefix + piece, address-like pieces of 13 to 39
  // bytes as prefix + "email name: " + local part and prefix + "email addr: "
  // + domain, any other piece longer than 2 bytes as prefix + "skip: " +
  // first byte + " " + length / 10. With lowerCase pieces are lower-cased;
  // NUL bytes in pieces become 0x01.
  static void addToWordSet(std::set<std::string>& words, const std::string& text,
                           const std::string& separatorPattern,
                           const std::string& prefix, bool lowerCase);
  // As above with a compiled separator (callers that split many texts
  // compile it once).
  static void addToWordSet(std::set<std::string>& words, const std::string& text,
                           const OLPcre& separator, const std::string& prefix,
                           bool lowerCase);
  // The word rule of addToWordSet for one piece already split off: adds
  // nothing for 2 bytes or fewer, else the piece's feature (the piece is
  // lower-cased with lowerCase and has its NUL bytes replaced in place).
  static void addWordPiece(std::set<std::string>& words, std::string& piece,
                           const std::string& prefix, bool lowerCase);

  // ---------------------------------------------------------------------
  // Numbers
  // ---------------------------------------------------------------------

  // Converts the whole text as a decimal signed 32-bit number (leading white
  // space and one sign allowed). The value is always stored (clamped to the
  // 32-bit range when out of range, 0 when no digit was read). Returns 0 when
  // the whole text was consumed; 1 when out of range, no digit, or other
  // characters follow; 2 when a NUL byte follows the number.
  static int string2long(const std::string& text, int32_t& value);
  static int string2long(const std::string& text, long& value);
  // Decimal conversion with "." as the decimal point in every locale.
  // A hexadecimal text ("0x" or "0X" after leading white space and an
  // optional sign) is refused in every locale. On failure
  // returns -1 with *end = text (EINVAL for a locale decimal point in the
  // text, ENOMEM when a working copy cannot be allocated). `end` may be null.
  static double ascii_strtod(const char* text, char** end);
  static double ascii_atof(const char* text);
  // Formats one double with `format` ("%", then only flags "-+ #0", a width
  // and a precision, then one of e f g E F G) into `buffer` of `size` bytes
  // (cut to fit, NUL included) with "." as the decimal point. Returns the
  // buffer, or null, with nothing written, for any other format, a null
  // buffer or a size below 1.
  static char* ascii_formatd(char* buffer, int size, const char* format,
                             double value);
  // "a.b.c" -> a * 1,000,000 + b * 1,000 + c ("a.b" and "a" likewise); each
  // part read as a decimal from its start; more than three parts give 0.
  static int convertVersion(const std::string& version);

  // ---------------------------------------------------------------------
  // Files
  // ---------------------------------------------------------------------

  // True when stat() succeeds on the path.
  static bool fileExists(const std::string& path);
  // Modification time in seconds since 1970; 0 when stat() fails.
  static time_t fileMtime(const std::string& path);
  // fileMtime(a) - fileMtime(b), a missing file counting 0.
  static long fileTimeDiff(const std::string& a, const std::string& b);
  // rename(2); true on success.
  static bool frename(const std::string& from, const std::string& to);
  // Forces the written bytes of `fd` to the disk (fsync). False on failure:
  // the file's content is then not known to be stored.
  static bool syncFd(int fd);
  // Renames `from` over `to`, then syncs the directory of `to` so that the
  // new name survives a power loss. The data of `from` must already be
  // synced (syncFd), or the name may lead to an empty file after one.
  // False when the rename fails (a failing directory sync is not reported:
  // the rename itself took place).
  static bool renameDurably(const std::string& from, const std::string& to);
  // Reads the whole file into `out` (emptied first). False when the file
  // cannot be opened or a read error occurs (out then holds what was read).
  static bool fileToString(std::string& out, const std::string& path);
  // Writes `content` to `path`. With useTmp the bytes go to a fresh
  // temporary file (path + 6 unique characters, mode 0666 less the umask,
  // and never wider than the mode of an existing target) that is renamed
  // over `path` (renameDurably) only after it was completely written,
  // synced and closed; on any failure it is removed and the target is
  // untouched. Without useTmp the path is truncated and written in place;
  // a symbolic link at `path` is then refused. Returns the
  // number of bytes written, 0 on failure (also for empty content).
  static int64_t stringToFile(const std::string& content, const std::string& path,
                              bool useTmp);
  // Creates base + "XXXXXX" made unique (mkostemp, close-on-exec) with mode
  // 0666 filtered by the process umask. Stores the path and the open
  // descriptor (caller closes it) and returns true; on failure stores "" and
  // -1 and returns false. The last argument is unused.
  static bool openTmpFd(const std::string& base, std::string& path, int& fd,
                        int unused = 0);
  // Opens the temporary file that is to replace `target` (openTmpFd on the
  // target's name). When `modeSource` exists, the new file never gets wider
  // permissions than it has: the stricter of its mode and the umask-filtered
  // one. False when the file cannot be made (nothing is left behind).
  static bool openReplacement(const std::string& target, const std::string& modeSource,
                              std::string& tmp, int& fd);
  // Copies `from` to `to` through a temporary file made as openTmpFd makes
  // it (in the target's directory, unique, created exclusively), renamed over
  // `to` (renameDurably) only after a complete, synced copy. The copy's mode is the stricter of the
  // source's and the umask-filtered 0666. Returns false, with the temporary
  // file removed and `to` untouched, on any open, read, write, close or
  // rename failure.
  static bool filecopy(const std::string& from, const std::string& to);
  // Appends directory + "/" + name for every entry whose name starts with
  // `prefix`, in directory order (an empty prefix includes "." and "..").
  // Returns closedir's result (0), or -1 when the directory cannot be opened.
  static int addFilesToVector(const std::string& prefix,
                              std::vector<std::string>& out,
                              const std::string& directory);
  // Splits at the last "/" not preceded by a backslash: directory = text
  // before it; name = text after it, or the whole path when the "/" is the
  // first byte. Without such a "/" both outputs are unchanged.
  static void parsePath(const std::string& path, std::string& directory,
                        std::string& name);
  // vk_fopen_s; 0 on success, else the errno of the failed open (EINVAL for
  // null arguments). The caller closes the stream.
  static int olfopen_s(FILE** stream, const char* path, const char* mode);

  // ---------------------------------------------------------------------
  // Marker files
  // ---------------------------------------------------------------------

  // Marker of `file`: the path with a leading `fromDir` replaced by `toDir`,
  // plus ".lkr0" (reading) or ".lkw0" (converting).
  static std::string lockFileName(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading);
  // Creates the marker exclusively (never through a symbolic link). True
  // only when this call created it; false when it exists or cannot be made.
  static bool createOlbinLockFile(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading);
  // Unlinks the marker. Always true.
  static bool removeOlbinLockFile(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading);

  // ---------------------------------------------------------------------
  // Time
  // ---------------------------------------------------------------------

  // Sleeps `seconds` whole seconds, resuming after signals. Returns 0 when
  // the full time elapsed, -1 when the system refuses the sleep (a span
  // beyond time_t).
  static int sleep(unsigned int seconds);
  // gettimeofday(2) into *tv; its result.
  static int gettimeofday(struct timeval* tv);
  // Microseconds from (sec, usec) to now in wrapping signed 32-bit
  // arithmetic (exact for spans below about 35 minutes).
  static int32_t microDiff(long sec, long usec);
  // now.sec * 1e6 + now.usec >= sec * 1e6 + usec, both sides wrapping
  // signed 32-bit values.
  static bool isLater(long sec, long usec);

  // ---------------------------------------------------------------------
  // Addresses, URLs, dates
  // ---------------------------------------------------------------------

  // "a.b.c.d" -> (a << 24 | b << 16 | c << 8 | d), each part a whole decimal
  // number contributing its low 8 bits. 0 for anything else.
  static uint32_t ip2int(const std::string& text);
  // Replaces `out` with the dotted form of `ip` (most significant byte first).
  static void int2ip(uint32_t ip, std::string& out);
  // Appends the "."-separated parts of `dotted` in reverse order to `out`.
  static void reverseIp(std::string& out, const std::string& dotted);
  // Removes a leading "[" (and then a trailing "]") from texts longer than
  // one byte.
  static std::string stripIPv6(const std::string& text);
  // True for a dotted IPv4 address or an IPv6 address (brackets allowed).
  static bool validateIPAddress(const std::string& text);
  // Fills "scheme", "user", "pass", "host", "port", "path", "query",
  // "fragment" with the parts found; empty map without "://".
  static void parseUrl(std::map<std::string, std::string>& parts,
                       const std::string& url);
  // Seconds since 1970 (UTC) of an RFC 822 date ("Tue, 15 Nov 1994 08:12:31
  // +0200", two-digit years, obsolete zone names, asctime form). Returns -1
  // when no date is recognised or the result does not fit a time_t.
  static time_t parse_rfc822_date(std::string text);
  // Seconds since 1970-01-01 00:00 UTC of a proleptic Gregorian date and
  // time, as timegm(3) counts them: fields out of range carry (month 13 is
  // January of the next year, month 0 December of the year before, day 0 the
  // last day of the month before). 64-bit arithmetic, so 32-bit builds pass
  // 2038.
  static int64_t utcSeconds(int64_t year, int64_t month, int64_t day, int64_t hour,
                            int64_t minute, int64_t second);

  // ---------------------------------------------------------------------
  // Probability arithmetic
  // ---------------------------------------------------------------------

  // Robinson-smoothed spam probability of an item seen `ham` times in
  // `hamTotal` good and `spam` times in `spamTotal` spam messages, in
  // [0.001, 0.999]; 0.5 for an unseen item.
  static double fisherProb(int32_t ham, int32_t spam, int32_t hamTotal,
                           int32_t spamTotal);
  // Accumulates p unless |0.5 - p| < 0.1: P *= 1 - p, Q *= p, with the
  // binary exponents split off into PExp / QExp below 1e-200.
  static void robinsonAccum(double p, int32_t& count, double& P, int32_t& PExp,
                            double& Q, int32_t& QExp);
  // Chi-square combination of an accumulator into [0, 1]; 0.5 for count 0.
  static double robinsonSpamicity(uint32_t count, double P, int32_t PExp,
                                  double Q, int32_t QExp);
  // Upper tail of the chi-square distribution, even degrees of freedom.
  static double chi2Q(double x, int32_t degrees);
  // The engine's own truncated-series elementary functions (their constants
  // and stopping rules are part of the engine's numbers).
  static double mathLog(double x);
  static double mathExp(double x);
  static double sqrt(double x);
  static double mathRaisePower(double x, int32_t n);
  static double mathFactorial(uint32_t n);
  // Integer part, plus 1 when the fraction is at least 0.5 (so negative
  // values truncate toward zero).
  static int32_t mathRound(double x);

  // ---------------------------------------------------------------------
  // MD5 digests and scramble
  // ---------------------------------------------------------------------

  // 32 lower-case hexadecimal digits of the MD5 of the bytes.
  static std::string getMD5(const std::string& text);
  static std::string getMD5(const void* data, size_t length);
  // The digests of the first `shortLength` and the first `longLength`
  // bytes (shortLength <= longLength), hashing the shared bytes once.
  static void getMD5OfPrefixes(const void* data, size_t shortLength, size_t longLength,
                               std::string& shortDigest, std::string& longDigest);
  // The raw 16-byte digest.
  static void getMD5Binary(const std::string& text, unsigned char digest[16]);
  // Hexadecimal MD5 of the file's bytes; "" when it cannot be opened or read.
  static std::string getFileMD5(const std::string& path);
  // Reads "name, digest" lines into `out` (cleared first; later lines win,
  // lines with fewer than two fields are skipped). False when the file
  // cannot be read.
  static bool readMd5File(const std::string& path,
                          std::map<std::string, std::string>& out);
  // XORs `length` bytes in place with kScrambleMask. Returns true.
  static bool doxor(char* buffer, size_t length);
  static bool doxor(unsigned char* buffer, size_t length);
  // Writes the scrambled bytes of `text` into `buffer` (no NUL). False, with
  // nothing written, when `size` is below the text length or buffer is null.
  static bool doxor(const std::string& text, char* buffer, size_t size);
  // Scrambles the text in place. Returns true.
  static bool doxor(std::string& text);
  // The byte unscrambled, 0..255.
  static int decodexor(unsigned char byte);
  // Unscrambles `text` ("BEGIN\r\n" body "END\r\n" hex-digest) and checks
  // the MD5 of the bytes from offset 7 (just after a leading "BEGIN\r\n") to
  // the last "END\r\n" against the digest (case-sensitive), so bytes before
  // the first marker make the check fail. Logs both at level
  // 6. Without the markers returns false and leaves the text unscrambled.
  // Otherwise, with `strip` the text becomes the unscrambled body; without it
  // the text is scrambled back as it was passed. Returns true on a match.
  static bool validateString(std::string& text, bool strip, OLLog& log);

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLUTILS_H_
