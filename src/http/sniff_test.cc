/*
 * Checks DetectContentType against a table of inputs, each row becoming a test of its own. A row
 * pairs the bytes of a body with the exact type string expected, charset included. The rows cover
 * matches as well as near misses, such as a tag without its terminator or a signature after
 * blanks.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::http {
namespace {

// `data` is a std::string so that it can hold zero bytes; `type` is only a view, so it must point
// at something that lasts, such as a literal.
struct SniffCase {
  const char* name;
  std::string data;
  std::string_view type;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) {
  // The row's own name is added to a failure message, since the generated test name has its
  // punctuation replaced.
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type) << GetParam().name;
}

// Taking unsigned char lets rows write values such as 0xFF, which would be a narrowing error in a
// braced list of signed char.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Rows with zero bytes give an explicit length or use Bytes, as a plain literal would be cut at
// the first zero. Some literals are split because a hex escape takes in every hex digit after it:
// "\x0C" followed directly by "b" would be read as one escape. In the MP4 rows 0x18 is 24, the
// full length of the data, as MatchMp4 needs. The last row puts its control byte at index 512,
// just outside the sniffed part, so the result stays text.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{"empty", "", "text/plain; charset=utf-8"},
        SniffCase{"plain text", "ping ok", "text/plain; charset=utf-8"},
        SniffCase{"binary", Bytes({1, 2, 3}), "application/octet-stream"},
        SniffCase{"text with form feed and escape",
                  "a\x0C"
                  "b\x1B"
                  "c",
                  "text/plain; charset=utf-8"},
        SniffCase{"doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
        SniffCase{"html lower case after blanks", " \t\r\n<html><body>",
                  "text/html; charset=utf-8"},
        SniffCase{"tag with space", "<TITLE >x", "text/html; charset=utf-8"},
        SniffCase{"tag without terminator", "<htmlx", "text/plain; charset=utf-8"},
        SniffCase{"tag at end of data", "<p", "text/plain; charset=utf-8"},
        SniffCase{"paragraph", "<p>hello</p>", "text/html; charset=utf-8"},
        SniffCase{"comment", "<!-- x -->", "text/html; charset=utf-8"},
        SniffCase{"bold vs br", "<br>", "text/html; charset=utf-8"},
        SniffCase{"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
        SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"pdf not after blanks", " %PDF-1.7", "text/plain; charset=utf-8"},
        SniffCase{"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"utf-16be bom", Bytes({0xFE, 0xFF, 0, 'a'}), "text/plain; charset=utf-16be"},
        SniffCase{"utf-16le bom", Bytes({0xFF, 0xFE, 'a', 0}), "text/plain; charset=utf-16le"},
        SniffCase{"utf-8 bom", Bytes({0xEF, 0xBB, 0xBF, 'a'}), "text/plain; charset=utf-8"},
        SniffCase{"short bom", Bytes({0xFE, 0xFF}), "text/plain; charset=utf-8"},
        SniffCase{"png", Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}), "image/png"},
        SniffCase{"jpeg", Bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
        SniffCase{"gif", "GIF89a....", "image/gif"}, SniffCase{"bmp", "BM....", "image/bmp"},
        SniffCase{"icon", Bytes({0, 0, 1, 0, 1}), "image/x-icon"},
        SniffCase{"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        SniffCase{"wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
        SniffCase{"avi", std::string("RIFF\x10\0\0\0AVI LIST", 16), "video/avi"},
        SniffCase{"mp3 with id3", "ID3\x03", "audio/mpeg"},
        SniffCase{"ogg", std::string("OggS\0\x02", 6), "application/ogg"},
        SniffCase{"midi", std::string("MThd\0\0\0\x06\0\x01", 10), "audio/midi"},
        SniffCase{"mp4",
                  std::string("\0\0\0\x18"
                              "ftypmp42\0\0\0\0mp42isom",
                              24),
                  "video/mp4"},
        SniffCase{"mp4 brand later",
                  std::string("\0\0\0\x18"
                              "ftypisom\0\0\0\0mp41isom",
                              24),
                  "video/mp4"},
        SniffCase{"webm",
                  Bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84,
                         'w', 'e', 'b', 'm', 0x42, 0x87}),
                  "video/webm"},
        SniffCase{"gzip", Bytes({0x1F, 0x8B, 0x08, 0}), "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04....", "application/zip"},
        SniffCase{"rar", std::string("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
        SniffCase{"json is text", "{\"a\": 1}", "text/plain; charset=utf-8"},
        SniffCase{"only the first 512 bytes count", std::string(512, 'a') + '\x01',
                  "text/plain; charset=utf-8"}),
    [](const ::testing::TestParamInfo<SniffCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // unique, so two rows must not differ in punctuation alone. "xml is case-sensitive" becomes
      // "xml_is_case_sensitive".
      std::string name = info.param.name;
      for (char& c : name) {
        // isalnum is undefined for negative values other than EOF, hence the cast.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace vantrel::http
