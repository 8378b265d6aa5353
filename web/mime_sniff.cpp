/*
 * Guesses a content type from the leading bytes of data by trying fixed groups of checks in order
 * and returning the first hit. sniffContentType cuts the data to sniffLength, then tries markup
 * and PDF, the plain-text and image tables, the audio and video table, the MP4, WebM and bare MP3
 * probes, fonts and archives. Table entries are Patterns matched at offset zero through matches,
 * with an optional mask that ignores some bits. The probes parse a little of their container's
 * structure instead. Data that fits nothing is plain text unless one of its bytes counts as
 * binary.
 */
#include "web/mime_sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace hv::web {

namespace {

using Bytes = std::string_view;

// Reads a byte as unsigned, so comparisons with values such as 0xFF hold whether char is signed or
// not.
std::uint8_t at(Bytes data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

bool isWhitespace(std::uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Control bytes that mark data as binary; tab, line feed, form feed, carriage return and 0x1B are
// not among them.
bool isBinaryByte(std::uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A pattern with a mask, as the standard writes them; an empty mask means every bit counts.
struct Pattern {
  Bytes bytes;
  Bytes mask;
  std::string_view type;
};

// True when `pattern` occurs at `start` after each data byte is ANDed with the mask's byte;
// pattern bytes compare as written, so a zero mask byte needs a zero pattern byte. Example: mask
// FF 00 with pattern 'R' 00 matches 'R' followed by any byte.
bool matches(Bytes data, Bytes pattern, Bytes mask, std::size_t start = 0) {
  // Written as a subtraction so that a start past the end cannot wrap around; too little data is
  // simply no match.
  if (start > data.size() || data.size() - start < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::uint8_t m = mask.empty() ? 0xFF : at(mask, i);
    if ((at(data, start + i) & m) != at(pattern, i)) return false;
  }
  return true;
}

// Table order matters: the first matching entry wins.
std::optional<std::string_view> firstMatch(Bytes data, std::span<const Pattern> table) {
  for (const auto& p : table)
    if (matches(data, p.bytes, p.mask)) return p.type;
  return std::nullopt;
}

using namespace std::string_view_literals;

// Markup: case-insensitive tags after leading white space, ended by a blank or ">".
constexpr std::array htmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

// Markup, XML and PDF, checked before every other group. Leading white space is skipped for the
// tags and for "<?xml", but "%PDF-" must start the data.
std::optional<std::string_view> scriptable(Bytes data) {
  std::size_t start = 0;
  while (start < data.size() && isWhitespace(at(data, start))) ++start;
  for (auto tag : htmlTags) {
    // A tag needs one byte after it for its terminator, which also keeps the read at start +
    // tag.size() inside the data; all-white-space data leaves start at data.size() and skips every
    // tag.
    if (data.size() - start < tag.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      std::uint8_t c = at(data, start + i), t = static_cast<std::uint8_t>(tag[i]);
      // Letters compare with bit 0x20 cleared, so "<html" and "<HTML" both match; other characters
      // compare exactly.
      same = (t >= 'A' && t <= 'Z') ? (c & 0xDF) == t : c == t;
    }
    // Example: "  <p>hi" skips two blanks, matches "<P", finds ">" next and is HTML; "<pre>"
    // matches "<P" but is followed by "r" and falls through.
    std::uint8_t end = at(data, start + tag.size());
    if (same && (end == 0x20 || end == 0x3E)) return "text/html; charset=utf-8";
  }
  if (matches(data, "<?xml", {}, start)) return "text/xml; charset=utf-8";
  if (matches(data, "%PDF-", {})) return "application/pdf";
  return std::nullopt;
}

constexpr std::array plainPatterns = {
    Pattern{"%!PS-Adobe-"sv, {}, "application/postscript"},
    Pattern{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    Pattern{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    Pattern{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
};

constexpr std::array imagePatterns = {
    Pattern{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Pattern{"BM"sv, {}, "image/bmp"},
    Pattern{"GIF87a"sv, {}, "image/gif"},
    Pattern{"GIF89a"sv, {}, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Pattern{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

constexpr std::array audioVideoPatterns = {
    Pattern{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Pattern{"ID3"sv, {}, "audio/mpeg"},
    Pattern{"OggS\x00"sv, {}, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr std::array fontPatterns = {
    Pattern{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
            "application/vnd.ms-fontobject"},
    Pattern{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Pattern{"OTTO"sv, {}, "font/otf"},
    Pattern{"ttcf"sv, {}, "font/collection"},
    Pattern{"wOFF"sv, {}, "font/woff"},
    Pattern{"wOF2"sv, {}, "font/woff2"},
};

constexpr std::array archivePatterns = {
    Pattern{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Pattern{"PK\x03\x04"sv, {}, "application/zip"},
    // The standard's RAR signature has a blank where real archives have "!": both are known.
    Pattern{"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Pattern{"Rar!\x1A\x07"sv, {}, "application/x-rar-compressed"},
};

// Reads a big-endian 32-bit size from the first four bytes; it must fit in the data and be a
// multiple of 4, "ftyp" must follow, then "mp4" at offset 8 or at a 4-byte step from offset 16 up
// to that size.
bool isMP4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize =
      (std::uint32_t(at(data, 0)) << 24) | (at(data, 1) << 16) | (at(data, 2) << 8) | at(data, 3);
  // Example: a size of 24 needs at least 24 bytes; offsets 8, 16 and 20 are then checked for
  // "mp4", and offset 12 never is.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read < boxSize; read += 4)
    if (data.substr(read, 3) == "mp4") return true;
  return false;
}

// After a 4-byte signature, looks in offsets 4 to 37 for the bytes 0x42 0x82, skips the
// variable-length size that follows and any zero bytes, and wants "webm" next.
bool isWebM(Bytes data) {
  if (!matches(data, "\x1A\x45\xDF\xA3"sv, {})) return false;
  for (std::size_t iter = 4; iter < data.size() && iter < 38; ++iter) {
    if (iter + 1 >= data.size() || at(data, iter) != 0x42 || at(data, iter + 1) != 0x82) continue;
    iter += 2;
    if (iter >= data.size()) return false;
    // The element's size is a variable-length integer; its first byte tells how many bytes it takes.
    std::size_t numberSize = 1;
    // Each leading zero bit of the first byte adds one byte, up to 8. Example: 0x84 takes 1 byte,
    // 0x40 takes 2, 0x10 takes 4.
    for (std::uint8_t mask = 0x80; numberSize < 8 && (at(data, iter) & mask) == 0; mask >>= 1) ++numberSize;
    iter += numberSize;
    if (iter >= data.size()) return false;
    std::size_t start = iter;
    while (start < data.size() && at(data, start) == 0) ++start;
    if (matches(data, "webm", {}, start)) return true;
  }
  return false;
}

// MPEG audio layer III: a frame header, and another one a frame's length later. Returns the
// frame's length.
std::optional<std::size_t> mp3Frame(Bytes data, std::size_t s) {
  if (s + 4 > data.size()) return std::nullopt;
  // Four header bytes must exist at s; the first byte and the top three bits of the second must be
  // all ones.
  if (at(data, s) != 0xFF || (at(data, s + 1) & 0xE0) != 0xE0) return std::nullopt;
  int version = (at(data, s + 1) & 0x18) >> 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int layer = (at(data, s + 1) & 0x06) >> 1;    // 1: layer III
  int bitrateIndex = (at(data, s + 2) & 0xF0) >> 4;
  int sampleRateIndex = (at(data, s + 2) & 0x0C) >> 2;
  // The index checks keep the table reads below in range: with 15 refused, a bitrate index is at
  // most 14, and with 3 refused, a sample-rate index is at most 2.
  if (version == 1 || layer != 1 || bitrateIndex == 15 || sampleRateIndex == 3) return std::nullopt;

  static constexpr int mpeg1Rates[] = {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000,
                                       112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr int mpeg2Rates[] = {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000,
                                       64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr int sampleRates[] = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  int bitrate = mpeg1 ? mpeg1Rates[bitrateIndex] : mpeg2Rates[bitrateIndex];
  // MPEG-2 halves the sample rate and MPEG-2.5 quarters it: index 0 gives 44100, 22050 or 11025.
  int freq = sampleRates[sampleRateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  int pad = (at(data, s + 2) & 0x02) >> 1;
  // Integer division truncates. Example: MPEG-1, bitrate index 9 (128000), 44100 Hz gives 144 *
  // 128000 / 44100 = 417, plus the padding bit. Bitrate index 0 yields just the padding, which the
  // caller rejects as under 4.
  return static_cast<std::size_t>((mpeg1 ? 144 : 72) * bitrate / freq + pad);
}

// Data without an ID3 tag counts as MP3 only when a second valid header starts exactly where the
// first frame ends.
bool isMP3WithoutID3(Bytes data) {
  auto size = mp3Frame(data, 0);
  // A frame shorter than its own 4-byte header, or longer than the data, cannot lead to a second
  // header.
  if (!size || *size < 4 || *size > data.size()) return false;
  return mp3Frame(data, *size).has_value();
}

}  // namespace

// The order sets priority: a start of "<html>" makes data HTML even if later bytes are binary, and
// the binary scan runs only after every signature has failed.
std::string_view sniffContentType(std::string_view data) {
  // Bytes past sniffLength take no part in any check, the binary scan included.
  data = data.substr(0, std::min(data.size(), sniffLength));
  if (auto type = scriptable(data)) return *type;
  if (auto type = firstMatch(data, plainPatterns)) return *type;
  if (auto type = firstMatch(data, imagePatterns)) return *type;
  if (auto type = firstMatch(data, audioVideoPatterns)) return *type;
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  if (isMP3WithoutID3(data)) return "audio/mpeg";
  if (auto type = firstMatch(data, fontPatterns)) return *type;
  if (auto type = firstMatch(data, archivePatterns)) return *type;
  // Example: "hello\n" holds no binary byte and is plain text, while one 0x00 among the first
  // sniffLength bytes makes it octet-stream; empty data reaches here too and is plain text.
  for (unsigned char c : data)
    if (isBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace hv::web
