// The ignored-programs test against a model: the input is the program path,
// a NUL byte, and the comma-separated list.
#include "fuzz_state.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Items are separated by commas, empty items are skipped, and an item must
// equal the whole path byte for byte.
bool model_ignored(std::string_view path, std::string_view list) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!item.empty() && item == path)
      return true;
    if (comma == std::string_view::npos)
      return false;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::size_t nul = input.find('\0');
  if (nul == std::string::npos)
    return 0;
  std::string path = input.substr(0, nul);
  std::string list = input.substr(nul + 1);
  list = list.substr(0, list.find('\0'));

  int got = is_program_ignored(path.c_str(), list.c_str());
  if (got != 0 && got != 1)
    mismatch("is_program_ignored returned neither 0 nor 1");
  if ((got == 1) != model_ignored(path, list)) {
    std::fprintf(stderr, "path \"%s\" list \"%s\": library %d\n", path.c_str(), list.c_str(), got);
    mismatch("is_program_ignored differs from the model");
  }
  return 0;
}
