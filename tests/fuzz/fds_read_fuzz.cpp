// The descriptor-list reader against a model of its rules. The input is one
// or two texts (split at the first NUL byte), read one after the other into
// an empty set. The first is also worked out as an exec before the start-up
// does, which must give the text of the set read from it.
#include "fuzz_state.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// atoi's value of `item`: C-locale blanks, an optional sign, decimal digits
// up to the first other byte; out of range clamps to LONG_MIN/LONG_MAX as
// strtol does, and the long is then cut to an int.
int item_value(std::string_view item) {
  std::size_t i = 0;
  while (i < item.size() && (item[i] == ' ' || (item[i] >= '\t' && item[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-'))
    negative = item[i++] == '-';
  const unsigned long long limit = negative ? 1ULL + LONG_MAX : LONG_MAX;
  unsigned long long magnitude = 0;
  for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(item[i] - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  long value = negative ? static_cast<long>(0ULL - magnitude) : static_cast<long>(magnitude);
  return static_cast<int>(value);
}

// Only text followed by a comma is an item; empty items and negative values
// are skipped; 0..255 set a table flag; larger values join the list in text
// order unless it holds them already.
void model_read(tracked_snapshot &set, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1) {
    std::string_view item = text.substr(start, comma - start);
    if (item.empty())
      continue;
    int fd = item_value(item);
    if (fd < 0)
      continue;
    if (fd < tracked_fds_table_size) {
      if (std::find(set.table.begin(), set.table.end(), fd) == set.table.end())
        set.table.insert(std::upper_bound(set.table.begin(), set.table.end(), fd), fd);
    } else if (std::find(set.list.begin(), set.list.end(), fd) == set.list.end()) {
      set.list.push_back(fd);
    }
  }
}

// The text of `view` in a buffer of the size it asks for, checked to end
// inside it.
std::string written(const fds_view &view, std::size_t size) {
  std::vector<char> buffer(size + 16, '\x7f');
  buffer[0] = '\0';
  write_fds_text(view, buffer.data(), size);
  if (std::memchr(buffer.data(), '\0', size) == nullptr || buffer[size] != '\x7f')
    mismatch("the descriptor list is not written within its size");
  return buffer.data();
}

// An exec before the start-up works the text out of the list alone, in
// memory sized before the list part is filled in: it must be the text of
// the set that reading the list into an empty set gives.
void check_text_of_list(const std::string &text) {
  fds_view view = fds_view_of_text(text.c_str());
  const std::size_t size = fds_text_size(view);
  std::vector<int> room(view.count);
  std::vector<void *> scratch(fds_repeats_scratch_bytes(view.count) / sizeof(void *) + 1);
  fds_view_fill_list(view, text.c_str(), room.data(), scratch.data());
  const fds_view set = tracked_fds_view();
  if (written(view, size) != written(set, fds_text_size(set)))
    mismatch("the text worked out of the list differs from the text of the set read from it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::size_t nul = input.find('\0');
  std::string first = input.substr(0, nul);
  std::string second = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  second = second.substr(0, second.find('\0'));

  reset_tracked_state();
  tracked_snapshot expected;
  tracked_fds_read(first.c_str());
  model_read(expected, first);
  check_text_of_list(first);
  if (nul != std::string::npos) {
    tracked_fds_read(second.c_str());
    model_read(expected, second);
  }
  tracked_snapshot got = snapshot();
  if (got != expected) {
    print_snapshot("reader", got);
    print_snapshot("model ", expected);
    mismatch("tracked_fds_read differs from the reading rules");
  }
  reset_tracked_state();
  return 0;
}
