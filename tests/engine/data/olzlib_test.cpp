// OLZLib: every entry reaches zlib. Streams round-trip through the gzip and
// raw forms, and the gzip file functions write what zcat reads and read what
// gzip writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olzlib.h"

namespace {

using Orlinde::OLZLib;
using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

// Compresses `text` with the given window bits and inflates it again with
// `inflateBits`; returns the result or "<error>".
std::string StreamRoundTrip(OLZLib& z, const std::string& text, int deflateBits, int inflateBits) {
  z_stream d;
  // zlib reads the allocator fields during init, and null there selects its own allocator.
  // Leftover stack bytes would be called as functions.
  std::memset(&d, 0, sizeof d);
  if (z.oldeflateInit2(&d, -1, 8, deflateBits, 9, 0) != Z_OK) return "<error>";
  // The extra room covers the header, the trailer and input that does not shrink, so a single
  // Z_FINISH call can complete the stream.
  std::string packed(text.size() + 1024, '\0');
  d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  d.avail_in = static_cast<uInt>(text.size());
  d.next_out = reinterpret_cast<Bytef*>(packed.data());
  d.avail_out = static_cast<uInt>(packed.size());
  const int rc = z.oldeflate(&d, Z_FINISH);
  packed.resize(d.total_out);
  z.oldeflateEnd(&d);
  if (rc != Z_STREAM_END) return "<error>";
  // Window bits above 15 ask for the gzip wrapper, whose header without a file name is 10 bytes.
  // Raw inflate must start right after it; the trailer may stay, since inflate stops at the end of
  // the deflate data.
  if (deflateBits > 15 && inflateBits < 0) packed = packed.substr(10);  // bare gzip header
  z_stream i;
  std::memset(&i, 0, sizeof i);
  if (z.olinflateInit2(&i, inflateBits) != Z_OK) return "<error>";
  // One spare byte keeps the buffer from being empty when the text is "".
  std::string out(text.size() + 1, '\0');
  i.next_in = reinterpret_cast<Bytef*>(packed.data());
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(out.data());
  i.avail_out = static_cast<uInt>(out.size());
  const int irc = z.olinflate(&i, Z_FINISH);
  out.resize(i.total_out);
  z.olinflateEnd(&i);
  return irc == Z_STREAM_END ? out : "<error>";
}

TEST(OLZLibTest, StreamsRoundTrip) {
  OLZLib z;
  std::string text;
  // The numbers repeat every 101 lines, so there are long matches to find without the text being
  // uniform.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 37 % 101) + "\n";
  EXPECT_EQ(StreamRoundTrip(z, text, 31, 31), text);
  EXPECT_EQ(StreamRoundTrip(z, text, 31, -15), text);
  EXPECT_EQ(StreamRoundTrip(z, text, -15, -15), text);
  EXPECT_EQ(StreamRoundTrip(z, "", 31, 31), "");
  EXPECT_STREQ(Orlinde::olzlibVersion(), "1.2.3");
}

TEST(OLZLibTest, GzipFilesMeetGzip) {
  TempDir dir("olzlib");
  ASSERT_FALSE(dir.path().empty());
  OLZLib z;
  const std::string path = dir.file("w.gz");
  gzFile w = z.olgzopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(z.olgzputs(w, "first line\n"), 11);
  EXPECT_EQ(z.olgzwrite(w, "second\n", 7), 7);
  EXPECT_EQ(z.olgzclose(w), Z_OK);
  // Closing first matters: it writes out the buffered data and the gzip trailer that zcat checks.
  EXPECT_EQ(RunCommand("zcat " + ShellQuote(path)).out, "first line\nsecond\n");

  ASSERT_TRUE(orlinde_test::WriteFile(dir.file("g.txt"), "alpha\nbeta\n"));
  // gzip replaces g.txt with g.txt.gz.
  ASSERT_EQ(RunCommand("gzip " + ShellQuote(dir.file("g.txt"))).status, 0);
  const int fd = open(dir.file("g.txt.gz").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  gzFile r = z.olgzdopen(fd, "rb");  // takes over the descriptor
  ASSERT_NE(r, nullptr);
  char line[64];
  ASSERT_NE(z.olgzgets(r, line, sizeof line), nullptr);
  EXPECT_STREQ(line, "alpha\n");
  // Reading stops at the end of the data, short of the 64 bytes asked for. It adds no terminating
  // NUL, so the next line builds the string with an explicit length.
  EXPECT_EQ(z.olgzread(r, line, sizeof line), 5);
  EXPECT_EQ(std::string(line, 5), "beta\n");
  EXPECT_EQ(z.olgzread(r, line, sizeof line), 0);
  EXPECT_EQ(z.olgzclose(r), Z_OK);
  EXPECT_EQ(z.olgzopen(dir.file("missing.gz").c_str(), "rb"), nullptr);
}

}  // namespace
