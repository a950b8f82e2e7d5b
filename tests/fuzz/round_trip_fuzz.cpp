// Writing the set as a descriptor list and reading it back gives the same
// set, and the text is every table descriptor ascending then the list in its
// order, each as "%d,". The input is a program of additions and removals
// that builds the set. Written with a filter, the text holds only the
// descriptors the filter keeps.
#include "fuzz_state.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads `n` bytes of the input as a little-endian number; 0 past the end.
std::uint32_t take(const std::uint8_t *&data, const std::uint8_t *end, int n) {
  std::uint32_t value = 0;
  for (int i = 0; i < n && data < end; ++i)
    value |= static_cast<std::uint32_t>(*data++) << (8 * i);
  return value;
}

void add(int fd) {
  if (!tracked_fds_find(fd))
    tracked_fds_add(fd);
}

int keep_even(int fd) { return fd % 2 == 0; }

// The text write_fds_text writes for the current set, checked to end
// inside the buffer it sized.
std::string written_list(int (*keep)(int)) {
  const fds_view view = tracked_fds_view();
  std::size_t buffer_size = fds_text_size(view);
  std::vector<char> buffer(buffer_size, '\x7f');
  buffer[0] = '\0';
  write_fds_text(view, buffer.data(), buffer_size, keep);
  if (std::memchr(buffer.data(), '\0', buffer_size) == nullptr)
    mismatch("the descriptor list is not terminated within its buffer");
  return buffer.data();
}

std::string list_text(const tracked_snapshot &set, int (*keep)(int)) {
  std::string text;
  for (const std::vector<int> *part : {&set.table, &set.list})
    for (int fd : *part)
      if (keep == nullptr || keep(fd))
        text += std::to_string(fd) + ",";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_tracked_state();
  const std::uint8_t *end = data + size;
  while (data < end) {
    switch (*data++ % 4) {
      case 0:  // a table descriptor
        add(static_cast<int>(take(data, end, 1)));
        break;
      case 1:  // a list descriptor just above the table
        add(tracked_fds_table_size + static_cast<int>(take(data, end, 2)));
        break;
      case 2:  // any non-negative int
        add(static_cast<int>(take(data, end, 4) & 0x7fffffffU));
        break;
      default:  // remove a table or list descriptor that is there
        if (std::uint32_t pick = take(data, end, 1); !tracked_fds_list_empty() && pick % 2 == 1)
          tracked_fds_remove(tracked_fds_listed().entries[pick % tracked_fds_list_length()]);
        else
          tracked_fds_remove(static_cast<int>(pick));
        break;
    }
  }
  tracked_snapshot before = snapshot();

  for (int (*keep)(int) : {static_cast<int (*)(int)>(nullptr), &keep_even}) {
    std::string text = written_list(keep);
    std::string expected_text = list_text(before, keep);
    if (text != expected_text) {
      std::fprintf(stderr, "written \"%s\"\nexpected \"%s\"\n", text.c_str(), expected_text.c_str());
      mismatch(keep == nullptr ? "written descriptor list" : "written descriptor list, filtered");
    }
    if (keep != nullptr)
      continue;
    reset_tracked_state();
    tracked_fds_read(text.c_str());
    tracked_snapshot after = snapshot();
    if (after != before) {
      print_snapshot("written", before);
      print_snapshot("read   ", after);
      mismatch("reading the written list back gives another set");
    }
  }
  reset_tracked_state();
  return 0;
}
