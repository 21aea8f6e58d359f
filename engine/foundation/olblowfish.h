// OLBlowfish: the Blowfish block cipher (64-bit blocks, 16 rounds, initial
// tables from the hexadecimal digits of pi) in ECB mode with a selectable
// padding scheme. Keys are given per call.
//
// Byte order of a block's two 32-bit halves: 0 (the default and what the
// engine uses) reads bytes 0-3 as the little-endian left half and bytes 4-7 as
// the little-endian right half; non-zero reads two big-endian words, as in the
// cipher's published description. Output blocks are written back the same way.
//
// Padding, with n = 8 - (length mod 8) (1..8):
//   1: n blanks (0x20), none when the length is a multiple of 8
//   2: n zero bytes, none when the length is a multiple of 8
//   3: n - 1 zero bytes, then one byte of value n
//   4: n bytes of value n (the default and what the engine uses)
//   5: one byte 0x80, then n - 1 zero bytes
// Removal after decryption (only when the text is longer than one byte):
//   4: by the last byte v read as signed: v = 0 removes up to 7 trailing zero
//      bytes; 1 <= v <= 8 removes up to v trailing bytes equal to v; any other
//      v removes nothing. Removal stops at the first differing byte.
//   1: up to 7 trailing blanks; 2: up to 7 trailing zero bytes (so data ending
//      in blanks or zeros does not survive these two schemes);
//   3: the last n bytes when the last byte is n (1..8) and the n - 1 before it
//      are zero; 5: the trailing run of up to 7 zero bytes and the 0x80 before
//      it, when that 0x80 is there. Otherwise nothing is removed.
//
// One thread at a time: the object holds the key schedule of its last key.
//
// The public object always uses padding scheme 4 and byte order 0. The
// other schemes and the published byte order are reached only by the unit
// tests, through OLBlowfishTestAccess.
#ifndef ORLINDE_ENGINE_OLBLOWFISH_H_
#define ORLINDE_ENGINE_OLBLOWFISH_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace Orlinde {

class OLBlowfish {
 public:
  // Padding scheme 4, byte order 0, initial tables.
  OLBlowfish();
  // Overwrites the key-dependent tables with the initial ones.
  ~OLBlowfish();

  OLBlowfish(const OLBlowfish&) = delete;
  OLBlowfish& operator=(const OLBlowfish&) = delete;

  // Loads the standard initial P-array and S-boxes.
  void Reset();
  // Reset, then the key schedule for `key` when it is not empty (an empty key
  // keeps the initial tables). Bytes beyond the 72nd are never used.
  void Set_Passwd(const std::string& key);
  // The standard key schedule over the current tables. False for an empty key
  // (tables unchanged).
  bool Gen_Subkeys(const std::string& key);

  // ECB in place over `length` bytes. False, with nothing changed, when the
  // length is not a multiple of 8; a length of 0 succeeds.
  // REQUIRES: buffer holds `length` bytes (may be null when length is 0).
  bool Encrypt(void* buffer, uint32_t length);
  bool Decrypt(void* buffer, uint32_t length);

  // Pads `text` in place with the scheme, then encrypts it in place with
  // `key`. Returns true (false only when memory runs out; text unchanged).
  bool Full_Encrypt(std::string& text, const std::string& key);
  // Encrypts a padded copy of `input` with `key` and appends the ciphertext to
  // `output` (not cleared). False, with nothing appended, only when memory
  // runs out.
  bool Full_Encrypt(const std::string& input, const std::string& key,
                    std::string& output);

  // Decrypts `text` in place with `key` and removes the padding. False, with
  // the text unchanged, when its length is not a multiple of 8.
  bool Full_Decrypt(std::string& text, const std::string& key);
  // Decrypts `input` block by block with `key`, appending each plaintext
  // block to `output` (not cleared), then removes the padding from the end of
  // `output`. When the input ends in a short block, the whole blocks before
  // it stay appended (no padding removed) and the result is false. False also
  // when memory runs out.
  bool Full_Decrypt(const std::string& input, const std::string& key,
                    std::string& output);

 private:
  friend class OLBlowfishTestAccess;
  // Padding scheme `paddingScheme` (1..5; any other value selects 4) and
  // byte order `byteOrder` (0 little-endian halves, non-zero big-endian).
  OLBlowfish(int paddingScheme, int byteOrder);

  void encrypt_halves(uint32_t& left, uint32_t& right) const;
  void decrypt_halves(uint32_t& left, uint32_t& right) const;
  // Runs `halves` over every 8-byte block of buffer in the object's byte
  // order; false when length is not whole blocks.
  bool transform_blocks(void* buffer, uint32_t length,
                        void (OLBlowfish::*halves)(uint32_t&, uint32_t&) const) const;
  uint32_t F(uint32_t x) const;
  // Appends to `text` the scheme's padding for a plaintext of `length` bytes.
  void append_padding(std::string& text, size_t length) const;
  // Removes the scheme's padding from the end of `text`.
  void remove_padding(std::string& text) const;

  uint32_t P_[18];
  uint32_t S_[4][256];
  int scheme_;
  int byteOrder_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLBLOWFISH_H_
