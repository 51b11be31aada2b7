/*
 * Maps Windows code page numbers to iconv encoding names and decodes byte strings in those code
 * pages to UTF-16 through iconv. decode_code_page looks the name up in kNames and opens a
 * Converter whose target is always little-endian UTF-16. It runs iconv into a fixed 4 KiB buffer,
 * and append_units folds each filled part into char16_t units. Bad or cut-off input becomes
 * U+FFFD, and the shift state is reset before decoding goes on. Once the input is used up, one
 * extra call with null input flushes any pending shift sequence.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace vx::os {
namespace {

struct CodePageName {
  unsigned number;
  const char* name;
};

// code_page_name scans this table in order and returns the first match. Two numbers, 20932 and
// 51932, give the same iconv name.
constexpr CodePageName kNames[] = {
    {437, "CP437"},         {737, "CP737"},          {775, "CP775"},         {850, "CP850"},
    {852, "CP852"},         {855, "CP855"},          {857, "CP857"},         {860, "CP860"},
    {861, "CP861"},         {862, "CP862"},          {863, "CP863"},         {864, "CP864"},
    {865, "CP865"},         {866, "CP866"},          {869, "CP869"},         {874, "CP874"},
    {932, "CP932"},         {936, "CP936"},          {949, "CP949"},         {950, "CP950"},
    {1200, "UTF-16LE"},     {1201, "UTF-16BE"},      {1250, "CP1250"},       {1251, "CP1251"},
    {1252, "CP1252"},       {1253, "CP1253"},        {1254, "CP1254"},       {1255, "CP1255"},
    {1256, "CP1256"},       {1257, "CP1257"},        {1258, "CP1258"},       {1361, "JOHAB"},
    {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"}, {12000, "UTF-32LE"},    {12001, "UTF-32BE"},
    {20127, "ASCII"},       {20866, "KOI8-R"},       {20932, "EUC-JP"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"}, {50220, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"}, {51932, "EUC-JP"},       {51936, "GB2312"},      {51949, "EUC-KR"},
    {52936, "HZ"},          {54936, "GB18030"},      {65000, "UTF-7"},       {65001, "UTF-8"},
};

class Converter {
 public:
  // iconv_open returns (iconv_t)-1 on failure, which ok() tests. The fixed UTF-16LE target lets
  // append_units build units from byte pairs.
  explicit Converter(const char* from) : cd_(iconv_open("UTF-16LE", from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Each unit is the low byte, then the high byte shifted left by 8. An odd trailing byte would be
// ignored.
void append_units(std::u16string& out, const char* bytes, size_t count) {
  for (size_t i = 0; i + 1 < count; i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
}

}  // namespace

// Returns a view of a string literal, so name.data() is NUL-terminated when passed to iconv_open.
// An unknown number gives an empty view.
std::string_view code_page_name(unsigned code_page) {
  for (const auto& n : kNames) {
    if (n.number == code_page) return n.name;
  }
  return {};
}

std::optional<std::u16string> decode_code_page(unsigned code_page, std::string_view bytes) {
  const std::string_view name = code_page_name(code_page);
  if (name.empty()) return std::nullopt;
  Converter conv(name.data());
  if (!conv.ok()) return std::nullopt;

  std::u16string out;
  // Single-byte pages give one unit per input byte, so this is the usual final size.
  out.reserve(bytes.size());
  char chunk[4096];
  // iconv's interface takes a non-const input pointer but never writes there.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  bool flushing = false;
  while (true) {
    char* dst = chunk;
    size_t dst_left = sizeof(chunk);
    // In the flushing pass, null input asks iconv to write the closing shift sequence of stateful
    // encodings such as ISO-2022-JP.
    const size_t r = flushing ? iconv(conv.get(), nullptr, nullptr, &dst, &dst_left)
                              : iconv(conv.get(), &in, &in_left, &dst, &dst_left);
    const int error = r == static_cast<size_t>(-1) ? errno : 0;
    // iconv writes what it converted before stopping on an error, so the output is kept in every
    // case.
    append_units(out, chunk, sizeof(chunk) - dst_left);
    // The buffer filled up. iconv has already advanced in and in_left, so the next call resumes
    // where this one stopped.
    if (error == E2BIG) continue;
    if (error == EILSEQ || error == EINVAL) {
      // A byte that starts no character (or a sequence cut off at the end).
      out.push_back(u'\uFFFD');
      // EINVAL means an incomplete sequence at the very end. Dropping the rest lets the next
      // successful pass switch to flushing.
      if (error == EINVAL) {
        in_left = 0;
      } else {
        ++in;
        --in_left;
      }
      // Resets the shift state so that the skipped byte does not leave the converter partway
      // through a sequence.
      iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (error != 0) return std::nullopt;
    if (flushing) break;
    // For example, 10 valid bytes convert in one call that leaves in_left at 0. The loop then
    // makes one flushing call and breaks.
    if (in_left == 0) flushing = true;
  }
  return out;
}

}  // namespace vx::os
