// The C library functions the preload library defines, and which of them
// and of the others write output: what --check looks for among a program's
// imports.
#pragma once

#include <string>
#include <vector>

namespace vantorel_cli {

// The functions the library defines.
const std::vector<std::string> &interposed_functions();

// Those of them that write: output through them is marked.
const std::vector<std::string> &marked_output_functions();

// Output functions the library leaves alone.
const std::vector<std::string> &unmarked_output_functions();

}  // namespace vantorel_cli
