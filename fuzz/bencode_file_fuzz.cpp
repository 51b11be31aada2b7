// The load-with-backups reader over arbitrary file contents. The first byte
// chooses which of "<name>", "<name>.new" and "<name>.old" exist and which
// of them are folders (present but unreadable); the next two bytes split the
// rest into the three contents. The result and the accepted bytes are
// checked against the rule the loader must follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/bencode.h"
#include "base/bencode_file.h"
#include "platform/utf.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Scratch {
  fs::path dir;
  std::string base;
  std::u16string wide;
  Scratch() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vx-fuzz-bencode-file-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    base = (dir / "resume.dat").string();
    wide = vx::os::utf8_to_utf16(base);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Scratch& s = scratch();
  const uint8_t layout = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t a = data[1] % (rest.size() + 1);
  const size_t b = data[2] % (rest.size() - a + 1);
  const std::string_view parts[3] = {rest.substr(0, a), rest.substr(a, b), rest.substr(a + b)};
  static constexpr const char* suffixes[3] = {"", ".new", ".old"};

  int expected = vx::bencoded_load::missing_or_damaged;
  std::optional<std::string_view> expected_bytes;
  bool decided = false;
  for (int i = 0; i < 3; ++i) {
    const std::string name = s.base + suffixes[i];
    std::error_code ec;
    fs::remove_all(name, ec);
    const bool present = layout & (1u << i);
    const bool folder = layout & (8u << i);
    if (!present) continue;
    if (folder) {
      check(fs::create_directory(name));
      if (!decided) expected = vx::bencoded_load::unreadable, decided = true;
      continue;
    }
    {
      std::ofstream f(name, std::ios::binary | std::ios::trunc);
      f.write(parts[i].data(), static_cast<std::streamsize>(parts[i].size()));
      check(f.good());
    }
    if (!decided && vx::BencValue::parse_whole(parts[i])) {
      expected = i == 0 ? vx::bencoded_load::loaded : vx::bencoded_load::restored;
      expected_bytes = parts[i];
      decided = true;
    }
  }

  std::optional<std::string> accepted;
  const int result = vx::load_bencoded_file(s.wide, [&](std::string_view bytes) {
    check(!accepted.has_value());  // nothing is offered after an accepted file
    if (!vx::BencValue::parse_whole(bytes)) return false;
    accepted = std::string(bytes);
    return true;
  });
  check(result == expected);
  check(accepted.has_value() == expected_bytes.has_value());
  if (accepted) check(*accepted == *expected_bytes);
  return 0;
}
