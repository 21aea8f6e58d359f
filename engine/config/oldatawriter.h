// OLDataWriter: what the option store needs of the data-file container
// writer (gzip, optional Blowfish encryption, optional MD5 trailer) to write
// the merged override file. The engine hands out a writer from its data-file
// layer; tests hand out a plain-file double.
//
// One thread at a time per writer.
#ifndef ORLINDE_ENGINE_CONFIG_OLDATAWRITER_H_
#define ORLINDE_ENGINE_CONFIG_OLDATAWRITER_H_

#include <string>

namespace Orlinde {

class OLDataWriter {
 public:
  virtual ~OLDataWriter() = default;

  // Opens a container for `path`: the bytes go to a temporary file beside
  // it. False when it cannot be set up.
  virtual bool openWrite(const std::string& path, bool encrypt, bool md5) = 0;
  // Writes `len` bytes. Returns `len`, or -1 after which the writer is in
  // its error state.
  virtual int write(const void* data, unsigned len) = 0;
  // Finishes the container: without an earlier error the temporary file
  // replaces `path`; after an error it is removed and `path` is untouched.
  virtual void close() = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLDATAWRITER_H_
