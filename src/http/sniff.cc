/*
 * Guesses a MIME type by comparing the start of a body with fixed byte signatures in a fixed
 * order, where the first match wins. DetectContentType cuts the input to kSniffLength bytes and
 * hands that view to the helpers. Markup, XML, PDF, PostScript and byte order marks come first,
 * then images, audio and video, and archives; each of these three groups returns an empty view for
 * no match, which lets the next one run. What is still unmatched is called binary if it holds a
 * control byte, else text. Nothing is kept between calls, and the results point at string
 * literals, so they outlive the input.
 */
#include "http/sniff.h"

#include <cstdint>
#include <initializer_list>

namespace vantrel::http {
namespace {

using Bytes = std::string_view;

bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// The pattern matching algorithm: `mask` is as long as `pattern`; with
// `skip_whitespace` leading whitespace bytes of the input are ignored.
bool MatchPattern(Bytes input, Bytes pattern, Bytes mask, bool skip_whitespace = false) {
  size_t s = 0;
  if (skip_whitespace) {
    while (s < input.size() && IsWhitespace(static_cast<unsigned char>(input[s]))) ++s;
  }
  // `s` never passes input.size(), so the subtraction cannot wrap. This check also keeps input[s]
  // in range in the loop below.
  if (input.size() - s < pattern.size()) return false;
  for (size_t p = 0; p < pattern.size(); ++p, ++s) {
    // Only the input is masked, so a pattern byte under a zero mask must itself be zero. That is
    // how the four bytes after "RIFF" are ignored: whatever they hold becomes 0 and equals the
    // pattern's \0.
    auto masked = static_cast<unsigned char>(input[s]) & static_cast<unsigned char>(mask[p]);
    if (masked != static_cast<unsigned char>(pattern[p])) return false;
  }
  return true;
}

// substr clamps to the input's length, so an input shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWith(Bytes input, Bytes prefix) { return input.substr(0, prefix.size()) == prefix; }

// An HTML tag pattern: whitespace skipped, letters compared case-insensitively,
// and the tag must end with a tag-terminating byte (space or ">").
bool MatchHtmlTag(Bytes input, Bytes tag) {
  size_t s = 0;
  while (s < input.size() && IsWhitespace(static_cast<unsigned char>(input[s]))) ++s;
  // The extra byte is the terminator: "<p" alone has two bytes where three are needed, so it is no
  // tag. It also keeps the read of `end` in range.
  if (input.size() - s < tag.size() + 1) return false;
  for (size_t p = 0; p < tag.size(); ++p) {
    auto c = static_cast<unsigned char>(input[s + p]);
    auto want = static_cast<unsigned char>(tag[p]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // capital letter, so tags must be given in upper case, and '<', '!' or a digit must match
    // exactly.
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  char end = input[s + tag.size()];
  return end == ' ' || end == '>';
}

// 6.2.1: video/mp4.
bool MatchMp4(Bytes in) {
  if (in.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie inside the sniffed view, so one that claims more bytes than are there
  // is refused.
  if (in.size() < box_size || box_size % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  // Later brands are tried every four bytes from offset 16; bytes 12 to 15, the minor version, are
  // stepped over. A box of 24 bytes has brands at 16 and 20, while one of 16 or less has only the
  // brand at 8.
  for (size_t read = 16; read < box_size; read += 4) {
    if (read + 3 <= in.size() && in.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// Parses an EBML variable-size integer at `index`; returns its size in bytes.
size_t VintSize(Bytes in, size_t index) {
  // The length is the number of leading zero bits in the first byte plus one: 0x84 gives 1 and
  // 0x42 gives 2. Near the end of the input the result may reach one byte past it, so the caller
  // must check the bounds again.
  unsigned mask = 128;
  size_t size = 1;
  while (size < 8 && index + size <= in.size() &&
         (static_cast<unsigned char>(in[index]) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// Whether `pattern` follows at `offset`, after any zero bytes, before `end`.
bool MatchPadded(Bytes in, Bytes pattern, size_t offset, size_t end) {
  while (offset < end && in[offset] == '\0') ++offset;
  return offset + pattern.size() <= end && in.substr(offset, pattern.size()) == pattern;
}

// 6.2.2: video/webm, an EBML header whose DocType is "webm".
bool MatchWebm(Bytes in) {
  if (in.size() < 4 || in.substr(0, 4) != Bytes("\x1A\x45\xDF\xA3", 4)) return false;
  size_t iter = 4;
  // The DocType id (0x42 0x82) is looked for byte by byte, without walking the elements, and must
  // begin before offset 38.
  while (iter < in.size() && iter < 38) {
    if (iter + 1 < in.size() && in[iter] == '\x42' && in[iter + 1] == '\x82') {
      iter += 2;
      if (iter >= in.size()) break;
      // Steps over the length field without using its value. With the id at offset 9 and 0x84 at
      // 11, the text is expected from 12.
      iter += VintSize(in, iter);
      if (iter + 4 > in.size()) break;
      return MatchPadded(in, "webm", iter, in.size());
    }
    ++iter;
  }
  return false;
}

// 6.2.3: audio/mpeg without an ID3 tag: two consecutive valid MP3 frame headers.
struct Mp3Frame {
  // Distance in bytes from this frame's header to the next one; set only when Mp3Header returns
  // true.
  size_t size;
};

bool Mp3Header(Bytes in, size_t s, Mp3Frame& frame) {
  if (s + 4 > in.size()) return false;
  auto b1 = static_cast<unsigned char>(in[s + 1]);
  auto b2 = static_cast<unsigned char>(in[s + 2]);
  if (static_cast<unsigned char>(in[s]) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  unsigned layer = (b1 & 0x06) >> 1;
  if (layer == 0) return false;
  unsigned bit_rate = (b2 & 0xF0) >> 4;
  // Refusing 15 here and 3 below also keeps the indexes inside the rate tables, which have 15 and
  // 3 entries.
  if (bit_rate == 15) return false;
  unsigned sample_rate = (b2 & 0x0C) >> 2;
  if (sample_rate == 3) return false;
  unsigned version = (b1 & 0x18) >> 3;
  if (version == 1) return false;  // reserved
  static constexpr uint32_t kMp3Rates[] = {0,      32000,  40000,  48000,  56000,
                                           64000,  80000,  96000,  112000, 128000,
                                           160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMp25Rates[] = {0,     8000,   16000,  24000,  32000,
                                            40000, 48000,  56000,  64000,  80000,
                                            96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};
  uint32_t rate = version == 3 ? kMp3Rates[bit_rate] : kMp25Rates[bit_rate];
  uint32_t freq = kSampleRates[sample_rate];
  unsigned pad = (b2 & 0x02) >> 1;
  // The division rounds down: 128000 * 144 / 44100 gives 417, or 418 with the padding byte. A bit
  // rate index of 0 gives a size of 0 or 1, which MatchMp3WithoutId3 turns down.
  size_t size = static_cast<size_t>(rate) * 144 / freq;
  if (pad != 0) ++size;
  frame.size = size;
  return true;
}

bool MatchMp3WithoutId3(Bytes in) {
  Mp3Frame frame;
  if (!Mp3Header(in, 0, frame)) return false;
  // A frame under four bytes could not hold its own header. One that runs past the view leaves no
  // second header to confirm it, so it is not taken for MP3.
  if (frame.size < 4 || frame.size > in.size()) return false;
  Mp3Frame next;
  return Mp3Header(in, frame.size, next);
}

// 6.1: image types.
std::string_view ImageType(Bytes in) {
  // The length is passed because the signature holds zero bytes; a view made from the bare literal
  // would end at the first of them.
  if (StartsWith(in, Bytes("\x00\x00\x01\x00", 4)) || StartsWith(in, Bytes("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (StartsWith(in, "BM")) return "image/bmp";
  if (StartsWith(in, "GIF87a") || StartsWith(in, "GIF89a")) return "image/gif";
  if (MatchPattern(in, Bytes("RIFF\0\0\0\0WEBPVP", 14),
                   Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14)))
    return "image/webp";
  if (StartsWith(in, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (StartsWith(in, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

// 6.2: audio and video types.
std::string_view AudioVideoType(Bytes in) {
  constexpr Bytes kRiffMask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  if (MatchPattern(in, Bytes("FORM\0\0\0\0AIFF", 12), kRiffMask)) return "audio/aiff";
  if (StartsWith(in, "ID3")) return "audio/mpeg";
  if (StartsWith(in, Bytes("OggS\0", 5))) return "application/ogg";
  if (StartsWith(in, Bytes("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (MatchPattern(in, Bytes("RIFF\0\0\0\0AVI ", 12), kRiffMask)) return "video/avi";
  if (MatchPattern(in, Bytes("RIFF\0\0\0\0WAVE", 12), kRiffMask)) return "audio/wave";
  if (MatchMp4(in)) return "video/mp4";
  if (MatchWebm(in)) return "video/webm";
  if (MatchMp3WithoutId3(in)) return "audio/mpeg";
  return {};
}

// 6.4: archive types. RAR uses the signature its authors define ("Rar!"); the
// standard's row has a typo that matches no real file.
std::string_view ArchiveType(Bytes in) {
  if (StartsWith(in, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(in, "PK\x03\x04")) return "application/zip";
  if (StartsWith(in, Bytes("Rar!\x1A\x07\x00", 7)) ||
      StartsWith(in, Bytes("Rar!\x1A\x07\x01\x00", 8)))
    return "application/x-rar-compressed";
  return {};
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do 0x7F and
// above, which lets UTF-8 through.
bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  Bytes in = data.substr(0, kSniffLength);

  // Scriptable types first: their leading whitespace is ignored.
  for (Bytes tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    // The terminator keeps short tags from catching longer ones: for "<br>", "<B" fails on the 'r'
    // and "<BR" matches later. It applies to "<!--" too, which needs a space or ">" after it.
    if (MatchHtmlTag(in, tag)) return "text/html; charset=utf-8";
  }
  if (MatchPattern(in, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (StartsWith(in, "%PDF-")) return "application/pdf";

  if (StartsWith(in, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks; each row is four bytes long.
  constexpr Bytes kBomMask("\xFF\xFF\x00\x00", 4);
  if (MatchPattern(in, Bytes("\xFE\xFF\x00\x00", 4), kBomMask))
    return "text/plain; charset=utf-16be";
  // FF FE also passes the sync, version and layer tests in Mp3Header, so this check belongs before
  // AudioVideoType.
  if (MatchPattern(in, Bytes("\xFF\xFE\x00\x00", 4), kBomMask))
    return "text/plain; charset=utf-16le";
  if (MatchPattern(in, Bytes("\xEF\xBB\xBF\x00", 4), Bytes("\xFF\xFF\xFF\x00", 4)))
    return "text/plain; charset=utf-8";

  if (auto type = ImageType(in); !type.empty()) return type;
  if (auto type = AudioVideoType(in); !type.empty()) return type;
  if (auto type = ArchiveType(in); !type.empty()) return type;

  // Empty input runs this loop zero times and is reported as text.
  for (unsigned char c : in) {
    if (IsBinaryDataByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vantrel::http
